// The tray icon: tip "KorvelPcSender", balloons, and the menu that any click
// opens. Runs on the main thread only.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

#include "app/tray_menu.h"

class QMenu;

namespace kv {

// Adds the entries to a Qt menu; each item's action carries its command id
// as data.
void AddEntries(QMenu* menu, const std::vector<MenuEntry>& entries);

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  explicit TrayIcon(QObject* parent = nullptr);
  ~TrayIcon() override;

  // Shows the icon; the first call shows `first_balloon` once.
  void Add(const std::string& first_balloon);
  void ShowBalloon(const std::string& text);
  void Remove();
  // Shows the menu at the cursor; returns the chosen command id or 0.
  int ExecMenu(const std::vector<MenuEntry>& entries);
  bool available() const;
  // Where balloons go while no tray host shows them (the no-tray window).
  void SetBalloonFallback(std::function<void(const QString&)> f) { balloon_fallback_ = std::move(f); }

  static QIcon ProgramIcon();

 signals:
  void menuRequested();

 private:
  QSystemTrayIcon icon_;
  bool first_balloon_shown_ = false;
  std::function<void(const QString&)> balloon_fallback_;
};

}  // namespace kv
