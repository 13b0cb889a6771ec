// What the program does for the Linux desktop it runs in: says where a
// system-wide installation keeps its files, warns once about Wayland
// sessions, opens the no-tray window when no tray host answers, and switches
// the autostart entry. Main thread only.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/tray_menu.h"

namespace kv {

class TrayIcon;
class NoTrayWindow;

// XDG_SESSION_TYPE=wayland or a WAYLAND_DISPLAY: X capture sees only the X
// programs of XWayland.
bool IsWaylandSession(const EnvReader& env);

class DesktopSession : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<std::vector<MenuEntry>()> menu;  // the tray menu as it is now
    std::function<void(int)> command;             // runs a command id
    std::function<std::string()> stream_url;      // the mirror stream's address
  };
  DesktopSession(AppContext& ctx, TrayIcon& tray, Hooks hooks, QObject* parent = nullptr);
  ~DesktopSession() override;

  // Once, after the log's first line: the installation kind.
  void LogInstallLayout();
  // After the tray icon was added: the Wayland notice, and the no-tray
  // window when no tray host appears within kTrayWaitMs.
  void Start();
  static constexpr int kTrayWaitMs = 3000;

  bool AutostartOn() const;
  void ToggleAutostart();
  // Hides the window for good (at exit).
  void Stop();

 private:
  void ShowNoTrayWindow();

  AppContext& ctx_;
  TrayIcon& tray_;
  Hooks hooks_;
  QTimer tray_watch_;
  int tray_waited_ms_ = 0;
  std::unique_ptr<NoTrayWindow> window_;
  std::string autostart_path_;
};

}  // namespace kv
