// The sender's side of self-update: component replacement at start, the
// update checker worker, the offer dialog and the hand-over to the updater.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "app/app_context.h"

namespace kv {

class UpdateChecker;
struct UpdateOffer;

// Moves delivered "NAME.new" component files into place (main thread, before
// anything else of the program runs); shows the restart prompt when an
// installed file cannot be replaced.
void ReplaceComponentsAtStart(const AppContext& ctx);

class UpdateWiring {
 public:
  // `shutdown` runs the main window's shutdown steps (main thread).
  UpdateWiring(AppContext& ctx, std::function<void()> shutdown);
  ~UpdateWiring();

  // Starts the checker thread unless self-update is off for this
  // installation. Main thread.
  void Start();
  // Ends the checker thread (main thread).
  void Stop();

 private:
  // Main thread: the dialog; OK hands over to the updater.
  void Offer(const UpdateOffer& offer);

  AppContext& ctx_;
  std::function<void()> shutdown_;
  QObject context_;  // queued calls from the checker thread die with it
  std::unique_ptr<UpdateChecker> checker_;
};

}  // namespace kv
