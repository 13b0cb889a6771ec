// The play controller in the program: the resume list and folder playlist,
// the controller logic, its Qt window, and the main window's messages,
// timers and tray command that reach them. Main thread only, except the
// playlist hook it hands to the renderer events (library threads).
#pragma once

#include <memory>
#include <string>

#include "app/app_context.h"
#include "core/main_window_sink.h"
#include "dlna/folder_playlist.h"
#include "dlna/media_push.h"
#include "dlna/play_controller.h"
#include "dlna/resume_list.h"

namespace kv {

class UpnpDelegate;
class RendererController;
class CPlayerDlg;

// Where the resume list is kept: "playlist.bin" in the installation's data folder.
// The one place that decides it.
std::string ResumeListPath(const AppContext& ctx);

class PlayerWiring {
 public:
  PlayerWiring(AppContext& ctx, PlaybackState& playback);
  ~PlayerWiring();
  PlayerWiring(const PlayerWiring&) = delete;
  PlayerWiring& operator=(const PlayerWiring&) = delete;

  // Start-up: the resume list from its file.
  void LoadResumeList();
  // Once the controller, its delegate and the pushes exist: the controller
  // logic, and the delegate's playlist hook.
  void Attach(RendererController& controller, MediaPush& push, UpnpDelegate& delegate);
  // Shutdown: the resume list to its file.
  void SaveResumeList();

  // Hooks for the two timers (exists = false until the window exists).
  PlayerTimerHooks TimerHooks();
  // 1032, 1037 and 1039; false for any other message.
  bool HandleMessage(WindowMessage msg);
  // Tray command 1031.
  void Toggle();
  bool exists() const;
  bool visible() const;

 private:
  AppContext& ctx_;
  PlaybackState& playback_;
  const std::string resume_file_;
  ResumeList resume_;
  FolderPlaylist playlist_;
  std::unique_ptr<PushedMediaPlaylist> hook_;
  std::unique_ptr<PlayController> logic_;
  std::unique_ptr<CPlayerDlg> window_;
};

}  // namespace kv
