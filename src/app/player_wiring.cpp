/*
 * Owns the resume list, the folder playlist, the play-controller logic and its dialog, and routes
 * the main window's messages, timer hooks and toggle command to that logic. Calls go in this
 * order: LoadResumeList at start, Attach once the controller, pushes and delegate exist,
 * SaveResumeList at shutdown. Until Attach every query answers false or empty hooks. The dialog
 * itself is created later by the logic through the factory handed over in Attach.
 */
#include "app/player_wiring.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "core/log.h"
#include "core/text_utils.h"
#include "dlna/upnp_delegate.h"
#include "widgets/player_dialog.h"

namespace kv {

std::string ResumeListPath(const AppContext& ctx) {
  // The data folder: the program folder, or the state folder of a
  // system-wide installation whose program folder is not writable.
  const std::string& dir = ctx.layout.data_dir.empty() ? ctx.path.directory : ctx.layout.data_dir;
  // The file name is appended directly, so the chosen folder must already end with a separator.
  return dir + "playlist.bin";
}

PlayerWiring::PlayerWiring(AppContext& ctx, PlaybackState& playback)
    : ctx_(ctx), playback_(playback), resume_file_(ResumeListPath(ctx)) {}

PlayerWiring::~PlayerWiring() {
  // The window refers to the logic: it goes first.
  window_.reset();
  logic_.reset();
}

void PlayerWiring::LoadResumeList() {
  resume_.Load(resume_file_);
}

void PlayerWiring::SaveResumeList() {
  resume_.Save(resume_file_);
}

void PlayerWiring::Attach(RendererController& controller, MediaPush& push, UpnpDelegate& delegate) {
  PlayControllerOptions opts;
  opts.resume_file = resume_file_;
  // Called by the logic when it needs its window; the DPI falls back to 96 without a primary
  // screen, and window_ keeps ownership while the logic gets the raw pointer.
  auto make_window = [this](PlayController& logic) -> PlayerWindow* {
    double dpi_x = 96;
    if (QScreen* s = QGuiApplication::primaryScreen()) dpi_x = s->logicalDotsPerInchX();
    window_ = std::make_unique<CPlayerDlg>(logic, ctx_.strings, DisplayScaleFactor(2, dpi_x));
    return window_.get();
  };
  logic_ = std::make_unique<PlayController>(ctx_.state, playback_, controller, push, playlist_,
                                            resume_, make_window, opts);
  hook_ = std::make_unique<PushedMediaPlaylist>(push, playlist_, resume_);
  // The delegate keeps only a raw pointer; hook_ stays owned here.
  delegate.set_playlist(hook_.get());
}

PlayerTimerHooks PlayerWiring::TimerHooks() {
  if (!logic_) return {};
  PlayerTimerHooks h = logic_->TimerHooks();
  // The photo show's step arrives as a message of its own, after the timer.
  h.advance_photo_show = [this] {
    // Posted with the window as context: it runs after the timer handler returns, and Qt drops it
    // if the window is destroyed first.
    QTimer::singleShot(0, window_.get(), [this] { logic_->OnAdvancePhotoShow(); });
  };
  return h;
}

bool PlayerWiring::HandleMessage(WindowMessage msg) {
  if (!logic_) return false;
  // True tells the caller the message was consumed here.
  switch (msg) {
    case WindowMessage::kShowPlayer:
      logic_->OnShow();
      return true;
    case WindowMessage::kPlayerStopped:
      logic_->OnPushStarted();
      return true;
    case WindowMessage::kVolume:
      logic_->OnVolume();
      return true;
    default:
      return false;
  }
}

void PlayerWiring::Toggle() {
  if (logic_) logic_->OnToggle();
}

// Both stay false before Attach, when no logic exists.
bool PlayerWiring::exists() const {
  return logic_ && logic_->exists();
}
bool PlayerWiring::visible() const {
  return logic_ && logic_->visible();
}

}  // namespace kv
