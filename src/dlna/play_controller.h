// The play controller's logic: what its window shows (texts, sliders, which
// buttons work, which images and tooltips they carry), what each click does,
// the play modes and the automatic advance through the folder playlist, the
// photo show and the resume save step. The Qt window (CPlayerDlg) only draws
// `display()` and forwards clicks.
//
// Threads: everything here runs on the user-interface thread. Renderer
// actions (Play, Pause, Stop, Seek, volume) are queued with the library and
// answered later through the renderer events; none waits for the renderer.
// Pushes started here take the push lock (then the push takes the
// renderer-list lock); the playlist's and resume list's own locks are
// leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/program_state.h"
#include "dlna/folder_playlist.h"
#include "dlna/media_push.h"
#include "dlna/playback_state.h"
#include "dlna/playlist_hook.h"
#include "dlna/renderer_controller.h"
#include "dlna/resume_list.h"

namespace kv {

enum class PlayImage { kPlay, kPause, kRotate };

// The play modes: what happens when the renderer reports the end.
enum class PlayMode : int { kSingle = 0, kSingleCycle = 1, kDirectoryCycle = 2 };

struct SliderState {
  bool enabled = false;
  int min = 0;
  int max = 100;
  int value = 0;
  bool operator==(const SliderState&) const = default;
};

// Everything the window shows.
struct PlayerDisplay {
  std::string position_text = "00:00:00";
  std::string duration_text = "00:00:00";
  std::string title;  // UTF-8
  SliderState seek;
  SliderState volume{false, -100, 0, 0};  // vertical; the volume is -value
  PlayImage play_image = PlayImage::kPause;
  bool play_enabled = true;
  bool previous_enabled = true;
  bool next_enabled = true;
  PlayMode mode = PlayMode::kSingle;
};

// String table keys of the tooltips.
const char* TooltipKey(PlayImage image);
const char* TooltipKey(PlayMode mode);

// "%02d:%02d:%02d" of hours, minutes and seconds.
std::string TimeText(uint64_t seconds);

// What the logic asks of its window.
class PlayerWindow {
 public:
  virtual ~PlayerWindow() = default;
  // Shows the window in the topmost band (without taking the focus).
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  // Draws `display()` again.
  virtual void Refresh() = 0;
  // Gives the keyboard focus to the seek slider.
  virtual void FocusSeekSlider() = 0;
};

struct PlayControllerOptions {
  // The wait after Stop before the display is reset.
  std::chrono::milliseconds stop_pause{500};
  // Whether the mirroring session carries sound (the volume slider works
  // then). Absent: never.
  std::function<bool()> mirroring_has_audio;
  // Where the resume list is kept.
  std::string resume_file;
};

class PlayController {
 public:
  using WindowFactory = std::function<PlayerWindow*(PlayController&)>;

  PlayController(ProgramState& state, PlaybackState& playback, RendererController& controller,
                 MediaPush& push, FolderPlaylist& playlist, ResumeList& resume,
                 WindowFactory make_window, PlayControllerOptions options);
  PlayController(const PlayController&) = delete;
  PlayController& operator=(const PlayController&) = delete;

  const PlayerDisplay& display() const { return display_; }
  bool exists() const { return window_ != nullptr; }
  bool visible() const { return visible_; }
  bool playing_flag() const { return playing_; }
  bool user_stop() const { return user_stop_; }

  // --- Messages of the main window. ---
  // 1032: the first play of a push. Creates the window on the first call;
  // a window the user has hidden stays hidden.
  void OnShow();
  // Tray command 1031: hides a shown window, shows a hidden one.
  void OnToggle();
  // 1037: every push returns the window to its stopped display.
  void OnPushStarted();
  // 1039: the renderer's volume arrived.
  void OnVolume();
  // The photo show's next picture (timer 1, every 10 s of a picture).
  void OnAdvancePhotoShow();
  // The user closed the window: it is hidden, not destroyed.
  void OnClosedByUser();

  // --- Timers (hooks for MediaPush::OnTimer1/OnTimer2). ---
  PlayerTimerHooks TimerHooks();
  // Timer 1: the stored position and duration.
  void DisplayPosition(uint64_t position_s, uint64_t duration_s);
  // Timer 2: the buttons follow the transport state; STOPPED ends the item.
  void TransportRefresh();

  // --- Clicks. ---
  void OnPlayPause();
  void OnStop();
  void OnNext();
  void OnPrevious();
  void OnCycleMode();
  // A left-button release over the seek slider at `x` (slider coordinates)
  // with the slider's channel from `channel_left`, `channel_width` wide.
  void OnSeekClick(int x, int channel_left, int channel_width);
  // The volume slider's thumb was released at `position`, or a page step
  // moved it there.
  void OnVolumeSet(int position);

  // The resume save step for the media being left (position info now).
  void ResumeSaveStep();

 private:
  void CreateWindow();
  void PrepareForNewPush();
  // The stopped display; `set_states`: also play and transport state to 0.
  void Reset(bool set_states);
  void EndReached();
  // Moves the media path one entry on in the folder playlist. The caller
  // holds the push lock.
  void MoveInPlaylist(bool forward);
  void NextOrPrevious(bool forward);
  bool IsPictureOfMediaPush() const;
  void Refresh();

  ProgramState& state_;
  PlaybackState& playback_;
  RendererController& controller_;
  MediaPush& push_;
  FolderPlaylist& playlist_;
  ResumeList& resume_;
  WindowFactory make_window_;
  PlayControllerOptions options_;

  PlayerWindow* window_ = nullptr;  // owned by whoever made it; lives as long as this
  PlayerDisplay display_;
  bool visible_ = false;
  bool playing_ = false;    // the play/pause button means Pause
  bool user_stop_ = false;  // Stop pressed: nothing advances by itself
  int last_transport_ = 0;
};

// The renderer events' view of the playlist and resume list: the resume
// position of the pushed media path and the rebuild of its folder. Called on
// library threads; touches only the push inputs and the two lists (each
// under its own lock).
class PushedMediaPlaylist : public PlaylistHook {
 public:
  PushedMediaPlaylist(MediaPush& push, FolderPlaylist& playlist, ResumeList& resume)
      : push_(push), playlist_(playlist), resume_(resume) {}
  int64_t ResumeSecondsForPushedMedia() override;
  void RebuildFolderOfPushedMedia() override;

 private:
  MediaPush& push_;
  FolderPlaylist& playlist_;
  ResumeList& resume_;
};

}  // namespace kv
