#include "app/desktop_session.h"

#include <QMessageBox>
#include <QSystemTrayIcon>
#include <cstdlib>

#include "app/no_tray_window.h"
#include "app/tray_icon.h"
#include "core/desktop_entry.h"
#include "core/log.h"

namespace kv {
namespace {

constexpr int kTrayPollMs = 250;
const char* RealEnv(const char* name) { return std::getenv(name); }

}  // namespace

bool IsWaylandSession(const EnvReader& env) {
  const char* type = env("XDG_SESSION_TYPE");
  const char* display = env("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (display && *display);
}

DesktopSession::DesktopSession(AppContext& ctx, TrayIcon& tray, Hooks hooks, QObject* parent)
    : QObject(parent), ctx_(ctx), tray_(tray), hooks_(std::move(hooks)) {
  autostart_path_ = AutostartEntryPath(RealEnv);
  connect(&tray_watch_, &QTimer::timeout, this, [this] {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      tray_watch_.stop();
      return;
    }
    tray_waited_ms_ += kTrayPollMs;
    if (tray_waited_ms_ < kTrayWaitMs) return;
    tray_watch_.stop();
    ShowNoTrayWindow();
  });
}

DesktopSession::~DesktopSession() = default;

void DesktopSession::LogInstallLayout() {
  const InstallLayout& l = ctx_.layout;
  if (!l.system_install) return;
  KV_LOG(0,
         "System-wide installation in %s: the log and playlist.bin are kept in %s; downloads and "
         "self-update are off (the package manager updates the program)\n",
         l.program_dir.c_str(), l.data_dir.empty() ? "(nowhere: HOME is not set)" : l.data_dir.c_str());
}

void DesktopSession::Start() {
  if (IsWaylandSession(RealEnv)) {
    KV_LOG(0, "Wayland session: the screen is captured through the desktop's screen-cast portal\n");
  }
  if (QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_watch_.start(kTrayPollMs);
}

void DesktopSession::ShowNoTrayWindow() {
  KV_LOG(0, "No tray host answered within %d ms: showing the KorvelPcSender window\n", kTrayWaitMs);
  NoTrayWindow::Hooks h;
  h.menu = hooks_.menu;
  h.command = hooks_.command;
  h.stream_url = hooks_.stream_url;
  h.confirm_quit = [this] {
    QMessageBox box(QMessageBox::Question, "KorvelPcSender",
                    QString::fromStdString(ctx_.strings.Get("IDS_NOTRAYQUIT")),
                    QMessageBox::Yes | QMessageBox::No, window_.get());
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  };
  window_ = std::make_unique<NoTrayWindow>(ctx_.strings, std::move(h));
  tray_.SetBalloonFallback([this](const QString& text) {
    if (window_) window_->ShowMessage(text);
  });
  window_->ShowMessage(QString::fromStdString(ctx_.strings.Get("IDS_NOTIFYTEXT")));
  window_->show();
}

bool DesktopSession::AutostartOn() const { return AutostartEnabled(autostart_path_); }

void DesktopSession::ToggleAutostart() {
  const bool on = !AutostartOn();
  std::string err = SetAutostart(on, autostart_path_, ctx_.path.directory, ctx_.path.file_name);
  if (err.empty()) {
    KV_LOG(0, "Start at login %s (%s)\n", on ? "on" : "off", autostart_path_.c_str());
    return;
  }
  KV_LOG(0, "Start at login could not be switched %s: %s\n", on ? "on" : "off", err.c_str());
  tray_.ShowBalloon(ctx_.strings.Get("IDS_AUTOSTARTFAIL"));
}

void DesktopSession::Stop() {
  tray_watch_.stop();
  tray_.SetBalloonFallback({});
  window_.reset();
}

}  // namespace kv
