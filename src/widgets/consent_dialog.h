// The prompt that asks the user whether a host of the network may watch this
// screen (and so control it): "<address> (<renderer name>) wants to show
// this screen", Allow / Deny. Deny is the default button and Escape or
// closing the window deny; without an answer the prompt closes by itself
// after its time and counts as not answered. It is not modal: the program
// goes on while it is open. Main thread only.
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <string>

#include "core/string_table.h"
#include "mirror/viewer_consent.h"

class QLabel;

namespace kv {

class ConsentDialog : public QDialog {
  Q_OBJECT
 public:
  // `reply` is called once, on the main thread, with the user's answer.
  // `name` is the renderer name to show (empty: none known).
  ConsentDialog(const StringTable& strings, const std::string& host, const std::string& name,
                std::function<void(ViewerConsent::Reply)> reply, int timeout_s = 30,
                QWidget* parent = nullptr);

 protected:
  void done(int r) override;

 private:
  void Tick();
  void ShowCountdown();
  void Finish(ViewerConsent::Reply reply);

  const StringTable& strings_;
  std::function<void(ViewerConsent::Reply)> reply_;
  int seconds_left_;
  bool finished_ = false;
  QLabel* countdown_ = nullptr;
  QTimer timer_;
};

}  // namespace kv
