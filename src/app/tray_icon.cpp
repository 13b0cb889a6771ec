/*
 * Wraps a QSystemTrayIcon with an icon painted at runtime, a tooltip, balloons with an optional
 * fallback receiver, and a popup menu built from MenuEntry data. A click emits menuRequested; the
 * receiver builds the entries and calls ExecMenu, which blocks in the menu's own event loop and
 * returns the chosen command id. AddEntries also fills the no-tray window's sub-menus.
 */
#include "app/tray_icon.h"

#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

#include "core/log.h"

namespace kv {
namespace {

constexpr const char* kTitle = "KorvelPcSender";

}  // namespace

// Recurses into sub-menus; only items get an id as action data, and only checked items become
// checkable.
void AddEntries(QMenu* menu, const std::vector<MenuEntry>& entries) {
  for (const MenuEntry& e : entries) {
    switch (e.kind) {
      case MenuEntry::Kind::kSeparator:
        menu->addSeparator();
        break;
      case MenuEntry::Kind::kSubmenu: {
        QMenu* sub = menu->addMenu(QString::fromStdString(e.text));
        sub->setEnabled(e.enabled);
        AddEntries(sub, e.children);
        break;
      }
      case MenuEntry::Kind::kItem: {
        QAction* a = menu->addAction(QString::fromStdString(e.text));
        a->setData(e.id);
        a->setEnabled(e.enabled);
        if (e.checked) {
          a->setCheckable(true);
          a->setChecked(true);
        }
        break;
      }
    }
  }
}

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
  icon_.setIcon(ProgramIcon());
  icon_.setToolTip(kTitle);
  // A left click, a double click and a right click all open the same menu.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // A middle click is not among these reasons and opens nothing.
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick ||
        r == QSystemTrayIcon::Context) {
      emit menuRequested();
    }
  });
}

TrayIcon::~TrayIcon() = default;

// Painted into a transparent 64x64 pixmap, so the icon needs no image file.
QIcon TrayIcon::ProgramIcon() {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x1e, 0x6f, 0xd9));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(4, 8, 56, 38, 6, 6);
  p.setBrush(QColor(0x1e, 0x6f, 0xd9));
  p.drawRect(26, 46, 12, 6);
  p.drawRoundedRect(16, 52, 32, 5, 2, 2);
  p.setBrush(Qt::white);
  const QPointF play[3] = {QPointF(26, 17), QPointF(26, 37), QPointF(42, 27)};
  p.drawPolygon(play, 3);
  return QIcon(pm);
}

bool TrayIcon::available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayIcon::Add(const std::string& first_balloon) {
  // Without a tray the icon is still shown; only a log line records the missing tray.
  if (!available()) {
    KV_LOG(0, "No system tray found: running without a tray icon\n");
  }
  icon_.show();
  // The flag survives Remove, so a later Add shows no second first balloon.
  if (!first_balloon_shown_) {
    ShowBalloon(first_balloon);
    first_balloon_shown_ = true;
  }
}

void TrayIcon::ShowBalloon(const std::string& text) {
  QString t = QString::fromStdString(text);
  // Cut to 255 UTF-16 units; the fallback receives the same text, and showMessage still runs even
  // without a tray.
  if (t.size() > 255) t.truncate(255);
  if (balloon_fallback_ && !available()) balloon_fallback_(t);
  icon_.showMessage(kTitle, t, QSystemTrayIcon::Information, 10000);
}

void TrayIcon::Remove() { icon_.hide(); }

int TrayIcon::ExecMenu(const std::vector<MenuEntry>& entries) {
  // Deleted later: events of the click that opened it may still be queued.
  auto* menu = new QMenu;
  AddEntries(menu, entries);
  // The menu opens to the left of the cursor.
  QPoint at = QCursor::pos();
  // Shifting by the menu's width puts its right edge at the cursor.
  at.rx() -= menu->sizeHint().width();
  QAction* chosen = menu->exec(at);
  // 0 when the menu is dismissed or the action carries no id.
  int id = chosen ? chosen->data().toInt() : 0;
  menu->deleteLater();
  return id;
}

}  // namespace kv
