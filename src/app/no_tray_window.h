// The small window that stands in for the tray icon on desktops without a
// tray host (GNOME without the AppIndicator extension): the tray menu as
// buttons and sub-menus, the mirror stream's address to copy, and the latest
// balloon texts. Closing it asks whether to quit. Main thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "app/tray_menu.h"
#include "core/string_table.h"

class QLabel;
class QLineEdit;
class QVBoxLayout;
class QCloseEvent;

namespace kv {

class NoTrayWindow : public QWidget {
  Q_OBJECT
 public:
  struct Hooks {
    // The tray menu as it is now (also refreshes the renderer snapshot the
    // command ids refer to).
    std::function<std::vector<MenuEntry>()> menu;
    // Runs a chosen command id.
    std::function<void(int)> command;
    // The mirror stream's address.
    std::function<std::string()> stream_url;
    // Asks whether to quit; true: quit.
    std::function<bool()> confirm_quit;
  };
  NoTrayWindow(const StringTable& strings, Hooks hooks, QWidget* parent = nullptr);

  // Rebuilds the buttons when the menu's top level changed (renderers found,
  // a check mark moved) and updates the address. Skipped while a sub-menu is
  // open.
  void Refresh();
  // Shows a balloon text in the window (the three latest, newest first).
  void ShowMessage(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Rebuild(const std::vector<MenuEntry>& entries);

  const StringTable& strings_;
  Hooks hooks_;
  QVBoxLayout* buttons_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLabel* messages_ = nullptr;
  QStringList recent_;
  std::string shape_;  // top level of the menu the buttons show
};

// "Name(id)*~" of each top-level entry: what the buttons depend on.
std::string MenuShape(const std::vector<MenuEntry>& entries);

}  // namespace kv
