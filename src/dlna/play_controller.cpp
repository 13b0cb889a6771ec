/*
 * Drives the player window: it mirrors program state and renderer reports into a PlayerDisplay and
 * turns button presses into media-controller calls and pushes. The timer reaches it through
 * TimerHooks: positions go to DisplayPosition and transport changes go to TransportRefresh.
 * TransportRefresh runs EndReached when the renderer stops, and EndReached may push the same or
 * the next playlist file depending on the play mode. Every push takes state_.push_lock first.
 * Resume positions are saved before state is reset or another file is pushed, so the position
 * reached is what gets recorded.
 */
#include "dlna/play_controller.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <thread>

#include "mediaserver/media_types.h"
#include "upnpdmc/upnpdmc_text.h"

namespace kv {
namespace {

int ClampInt(uint64_t v) {
  // Durations in seconds beyond INT_MAX are capped so that the int slider range stays valid.
  return static_cast<int>(std::min<uint64_t>(v, INT_MAX));
}

}  // namespace

const char* TooltipKey(PlayImage image) {
  switch (image) {
    case PlayImage::kPlay:
      return "IDS_PLAYTOOLTIP";
    case PlayImage::kPause:
      return "IDS_PAUSETOOLTIP";
    case PlayImage::kRotate:
      return "IDS_ROTATETOOLTIP";
  }
  // Unreachable for valid enum values; an empty key is returned for anything else.
  return "";
}

const char* TooltipKey(PlayMode mode) {
  switch (mode) {
    case PlayMode::kSingle:
      return "IDS_SINGLETIP";
    case PlayMode::kSingleCycle:
      return "IDS_SINGLECYCLETIP";
    case PlayMode::kDirectoryCycle:
      return "IDS_CYCLEPLAYTIP";
  }
  return "";
}

std::string TimeText(uint64_t seconds) {
  return upnpdmc::FormatUpnpTime(seconds);
}

PlayController::PlayController(ProgramState& state, PlaybackState& playback,
                               RendererController& controller, MediaPush& push,
                               FolderPlaylist& playlist, ResumeList& resume,
                               WindowFactory make_window, PlayControllerOptions options)
    : state_(state),
      playback_(playback),
      controller_(controller),
      push_(push),
      playlist_(playlist),
      resume_(resume),
      make_window_(std::move(make_window)),
      options_(std::move(options)) {}

bool PlayController::IsPictureOfMediaPush() const {
  return state_.media_push.load() == 1 && !IsNetworkUrl(push_.media_path()) &&
         IsInMediaList(push_.media_file_name(), ImageList());
}

void PlayController::Refresh() {
  if (window_) window_->Refresh();
}

void PlayController::CreateWindow() {
  // Without a factory, or when it returns null, window_ stays null and the callers below do
  // nothing.
  window_ = make_window_ ? make_window_(*this) : nullptr;
  // The window's first state: Pause (Rotate for a picture), mode 0, volume
  // slider -100..0 at 0.
  display_ = PlayerDisplay{};
  display_.play_image = IsPictureOfMediaPush() ? PlayImage::kRotate : PlayImage::kPause;
}

void PlayController::OnShow() {
  // Once the user has closed or hidden the window, a new push updates nothing visible. Only
  // OnToggle brings the window back.
  if (window_ && !visible_) return;  // the user hid it: it stays hidden
  if (!window_) CreateWindow();
  if (!window_) return;
  // Asks the renderer for its current volume so the slider can be set when the answer comes;
  // OnVolume shows it.
  if (UPNP_MediaControllerInterface* lib = controller_.controller()) lib->GetVolume(nullptr);
  PrepareForNewPush();
  window_->ShowWindow();
  visible_ = true;
  Refresh();
}

void PlayController::OnToggle() {
  if (!window_) return;
  if (visible_) {
    window_->HideWindow();
    visible_ = false;
    return;
  }
  Refresh();
  window_->FocusSeekSlider();
  window_->ShowWindow();
  visible_ = true;
}

void PlayController::OnClosedByUser() {
  visible_ = false;
}

void PlayController::PrepareForNewPush() {
  display_.next_enabled = display_.previous_enabled = display_.play_enabled = true;
  display_.seek.min = 0;
  display_.seek.max = 100;
  display_.seek.value = 0;
  // media_push 1 is a file push. Any other value disables the controls and blanks the texts.
  if (state_.media_push.load() == 1) {
    display_.seek.enabled = true;
    display_.volume.enabled = true;
  } else {
    display_.next_enabled = display_.previous_enabled = display_.play_enabled = false;
    display_.seek.enabled = false;
    display_.volume.enabled = false;
    display_.duration_text = "--:--:--";
    display_.title.clear();
  }
}

void PlayController::OnPushStarted() {
  if (window_) Reset(false);
}

void PlayController::Reset(bool set_states) {
  // Saved first, while play_state still tells the real state; after the reset below, the position
  // would be skipped.
  if (state_.play() != PlayState::kIdle) ResumeSaveStep();
  display_.play_image = PlayImage::kPlay;
  playing_ = false;
  display_.position_text = display_.duration_text = "00:00:00";
  display_.seek = SliderState{false, 0, 100, 0};
  display_.volume.enabled = false;
  last_transport_ = 0;
  if (set_states) {
    state_.play_state = static_cast<int>(PlayState::kIdle);
    state_.transport_state = static_cast<int>(TransportState::kStopped);
  }
  Refresh();
}

void PlayController::OnVolume() {
  if (!window_ || state_.play() != PlayState::kPlaying) return;
  // The slider runs from -100 to 0. Example: volume 30 shows -30, and OnVolumeSet(-30) sends 30
  // back.
  display_.volume.value = -std::clamp(playback_.volume.load(), 0, 100);
  Refresh();
}

void PlayController::DisplayPosition(uint64_t position_s, uint64_t duration_s) {
  if (!window_) return;
  // A position past the end shows the end (a stream without a known
  // duration shows its position as it is).
  if (duration_s > 0) position_s = std::min(position_s, duration_s);
  display_.position_text = TimeText(position_s);
  if (state_.media_push.load() == 1) {
    display_.play_enabled = display_.next_enabled = display_.previous_enabled = true;
    display_.duration_text = TimeText(duration_s);
    if (duration_s != 0) {
      display_.seek.enabled = true;
      display_.seek.min = 0;
      display_.seek.max = ClampInt(duration_s);
      // While a seek is pending, the slider keeps the user's target so that an older position
      // report does not pull it back.
      if (playback_.pending_seeks.load() == 0) display_.seek.value = ClampInt(position_s);
    } else {
      display_.seek = SliderState{false, 0, 10, 0};
    }
    display_.volume.enabled = true;
    display_.title = push_.media_file_name();
  } else {
    display_.seek = SliderState{false, 0, 100, 0};
    display_.volume.enabled = options_.mirroring_has_audio && options_.mirroring_has_audio();
  }
  Refresh();
}

void PlayController::TransportRefresh() {
  if (!window_ || state_.play() == PlayState::kIdle) return;
  const int t = state_.transport_state.load();
  // Only a change of transport state updates the buttons. Reset clears last_transport_ so the next
  // report is handled.
  if (t == last_transport_) return;
  switch (static_cast<TransportState>(t)) {
    case TransportState::kPlaying:
      display_.play_image = IsPictureOfMediaPush() ? PlayImage::kRotate : PlayImage::kPause;
      playing_ = true;
      user_stop_ = false;
      break;
    case TransportState::kPaused:
      display_.play_image = PlayImage::kPlay;
      playing_ = false;
      user_stop_ = false;
      break;
    case TransportState::kStopped:
      EndReached();
      break;
    default:
      break;
  }
  last_transport_ = t;
  Refresh();
}

void PlayController::EndReached() {
  Reset(true);
  const PlayMode mode = display_.mode;
  // Reset(true) runs first, so the window shows stopped even when nothing follows. A user stop,
  // single mode or an empty playlist ends there.
  if (state_.media_push.load() != 1 || playlist_.empty() || user_stop_ ||
      mode == PlayMode::kSingle) {
    return;
  }
  std::lock_guard push(state_.push_lock);
  // Directory-cycle moves to the next file. Single-cycle, or a one-file playlist, pushes the same
  // file again.
  if (mode == PlayMode::kDirectoryCycle && playlist_.size() > 1) MoveInPlaylist(true);
  push_.PushMedia(0);
}

void PlayController::MoveInPlaylist(bool forward) {
  const std::string name = push_.media_file_name();
  std::optional<std::string> next = forward ? playlist_.Next(name) : playlist_.Previous(name);
  if (!next) return;
  push_.SetMediaPath(*next, LastSegment(*next));
}

void PlayController::OnAdvancePhotoShow() {
  std::lock_guard push(state_.push_lock);
  // The photo show advances only in directory-cycle mode, and only with more than one file.
  if (display_.mode != PlayMode::kDirectoryCycle || playlist_.size() <= 1) return;
  MoveInPlaylist(true);
  push_.PushMedia(0);
}

void PlayController::NextOrPrevious(bool forward) {
  // Ignored while a push is still in flight.
  if (state_.transport() == TransportState::kPushIssued || playlist_.empty()) {
    return;
  }
  display_.seek.min = 0;
  display_.seek.max = 10;
  display_.seek.value = 0;
  Refresh();
  ResumeSaveStep();
  std::lock_guard push(state_.push_lock);
  // With one file, next and previous push it again.
  if (playlist_.size() != 1) MoveInPlaylist(forward);
  push_.PushMedia(0);
}

void PlayController::OnNext() {
  NextOrPrevious(true);
}
void PlayController::OnPrevious() {
  NextOrPrevious(false);
}

void PlayController::OnCycleMode() {
  switch (display_.mode) {
    case PlayMode::kDirectoryCycle:
      display_.mode = PlayMode::kSingle;
      break;
    case PlayMode::kSingle:
      display_.mode = PlayMode::kSingleCycle;
      break;
    case PlayMode::kSingleCycle:
      display_.mode = PlayMode::kDirectoryCycle;
      break;
  }
  Refresh();
}

void PlayController::OnPlayPause() {
  if (state_.transport() == TransportState::kPushIssued) return;
  UPNP_MediaControllerInterface* lib = controller_.controller();
  // For a picture the play button is the rotate button: it pushes the picture again turned 90
  // degrees further, e.g. 270 becomes 0.
  if (state_.transport() != TransportState::kStopped && IsPictureOfMediaPush()) {
    std::lock_guard push(state_.push_lock);
    push_.PushMedia((playback_.rotation_angle.load() + 90) % 360);
    return;
  }
  if (playing_) {
    display_.play_image = PlayImage::kPlay;
    playing_ = false;
    if (lib) lib->Pause(nullptr);
  } else if (state_.play() != PlayState::kIdle) {
    if (lib) lib->Play(nullptr);
    display_.play_image = PlayImage::kPause;
    playing_ = true;
  } else {
    std::lock_guard push(state_.push_lock);
    // When idle, the button starts a new push: mirroring when media_push is 0, else the current
    // file if one is set.
    if (state_.media_push.load() == 0) {
      push_.PushMirroring();
    } else if (!push_.media_file_name().empty()) {
      push_.PushMedia(0);
    }
    return;
  }
  Refresh();
}

void PlayController::OnStop() {
  if (state_.transport() != TransportState::kStopped) {
    if (UPNP_MediaControllerInterface* lib = controller_.controller()) lib->Stop(nullptr);
    // The optional pause gives the renderer time to act on Stop before the state is reset.
    if (options_.stop_pause.count() > 0) std::this_thread::sleep_for(options_.stop_pause);
  }
  Reset(true);
  // Set after Reset so EndReached, reached through TransportRefresh, does not move on to the next
  // file after a user stop.
  user_stop_ = true;
}

void PlayController::OnSeekClick(int x, int channel_left, int channel_width) {
  if (!display_.seek.enabled || channel_width <= 0) return;
  const int64_t range = static_cast<int64_t>(display_.seek.max) - display_.seek.min;
  // Example: range 3600, click at x 150 on a channel from 50 with width 200 gives 3600 × 100 / 200
  // = 1800 seconds.
  int64_t target = range * (static_cast<int64_t>(x) - channel_left) / channel_width;
  // Left of the channel is the start; right of it the end.
  target = std::clamp<int64_t>(target, 0, std::max<int64_t>(range, 0));
  UPNP_MediaControllerInterface* lib = controller_.controller();
  if (!lib) return;
  // Counted before the call, so a position report that arrives while the seek is in flight leaves
  // the slider alone.
  ++playback_.pending_seeks;
  if (!lib->Seek(TimeText(static_cast<uint64_t>(target)).c_str(), nullptr)) {
    playback_.SeekAnswered();  // not queued: no answer will come
  }
  display_.seek.value = static_cast<int>(target);
  Refresh();
}

void PlayController::OnVolumeSet(int position) {
  if (!display_.volume.enabled) return;
  // The slider value is stored as shown; the renderer receives its negation, in the range 0 to
  // 100.
  position = std::clamp(position, -100, 0);
  display_.volume.value = position;
  if (UPNP_MediaControllerInterface* lib = controller_.controller())
    lib->SetVolume(-position, nullptr);
}

void PlayController::ResumeSaveStep() {
  // The mirroring stream has no file position: it must not touch the entry
  // of the file pushed before it.
  if (state_.media_push.load() != 1) return;
  resume_.SaveStep(options_.resume_file, push_.media_path(),
                   static_cast<int64_t>(std::min<uint64_t>(playback_.position_s, INT64_MAX)),
                   static_cast<int64_t>(std::min<uint64_t>(playback_.duration_s, INT64_MAX)));
}

PlayerTimerHooks PlayController::TimerHooks() {
  PlayerTimerHooks h;
  // Captured once: a window created later is not seen by hooks already taken. The lambdas hold
  // this, so they must not outlive the controller.
  h.exists = window_ != nullptr;
  h.show_position = [this](uint64_t p, uint64_t d) { DisplayPosition(p, d); };
  h.advance_photo_show = [this] { OnAdvancePhotoShow(); };
  h.update_resume = [this](const std::string&, uint64_t) { ResumeSaveStep(); };
  h.refresh_buttons = [this] { TransportRefresh(); };
  return h;
}

int64_t PushedMediaPlaylist::ResumeSecondsForPushedMedia() {
  return resume_.Lookup(push_.media_path());
}

void PushedMediaPlaylist::RebuildFolderOfPushedMedia() {
  const std::string path = push_.media_path();
  // A network URL has no folder, so the playlist is emptied instead of being rebuilt.
  if (IsNetworkUrl(path)) {
    playlist_.Clear();
  } else {
    playlist_.Rebuild(path);
  }
}

}  // namespace kv
