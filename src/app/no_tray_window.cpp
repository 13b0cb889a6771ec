/*
 * Shows the tray menu's top level as a column of buttons, with sub-menus as drop-down QMenus,
 * beside a read-only stream address with a copy button and a label of recent messages. A
 * one-second timer calls Refresh, which pulls the address and menu through the hooks, fingerprints
 * the top level with MenuShape and rebuilds the buttons only when that fingerprint differs from
 * shape_. Sub-menus are filled only as they open, from a fresh hooks_.menu() call, and each chosen
 * command schedules another Refresh on the next event-loop pass. Closing never hides the window;
 * it asks whether to quit instead.
 */
#include "app/no_tray_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/tray_icon.h"
#include "core/main_window_sink.h"

namespace kv {
namespace {

constexpr const char* kTitle = "KorvelPcSender";
constexpr int kRecentMessages = 3;

QString Qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Each top-level entry gives one line "kind:text(id)", plus "*" when checked and "~" when
// disabled; children are left out, so a change only inside a sub-menu never causes a rebuild.
// Example: an enabled, unchecked kItem (kind 0) "Show" with id 1031 gives "0:Show(1031)".
std::string MenuShape(const std::vector<MenuEntry>& entries) {
  std::string shape;
  for (const MenuEntry& e : entries) {
    shape += std::to_string(static_cast<int>(e.kind)) + ":" + e.text + "(" + std::to_string(e.id) +
             ")" + (e.checked ? "*" : "") + (e.enabled ? "" : "~") + "\n";
  }
  return shape;
}

NoTrayWindow::NoTrayWindow(const StringTable& strings, Hooks hooks, QWidget* parent)
    : QWidget(parent), strings_(strings), hooks_(std::move(hooks)) {
  setWindowTitle(kTitle);
  setWindowIcon(TrayIcon::ProgramIcon());
  auto* layout = new QVBoxLayout(this);
  buttons_ = new QVBoxLayout;
  layout->addLayout(buttons_);

  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  layout->addWidget(line);
  layout->addWidget(new QLabel(Qs(strings_.Get("IDS_STREAMADDRESS")), this));
  auto* row = new QHBoxLayout;
  address_ = new QLineEdit(this);
  address_->setReadOnly(true);
  // Wide enough for 60 'x' characters in the widget's font, so a typical address fits without
  // scrolling.
  address_->setMinimumWidth(fontMetrics().horizontalAdvance(QString(60, 'x')));
  auto* copy = new QPushButton(Qs(strings_.Get("IDS_COPY")), this);
  connect(copy, &QPushButton::clicked, this, [this] {
    QApplication::clipboard()->setText(address_->text());
    // Selecting the text after copying shows what went to the clipboard.
    address_->selectAll();
  });
  row->addWidget(address_);
  row->addWidget(copy);
  layout->addLayout(row);

  messages_ = new QLabel(this);
  messages_->setWordWrap(true);
  messages_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(messages_);

  // The renderer list and the settings change while the window is open.
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &NoTrayWindow::Refresh);
  timer->start(1000);
  // Fills the buttons and address at once instead of waiting a second for the first tick.
  Refresh();
}

void NoTrayWindow::Refresh() {
  // Rebuild deletes the buttons, and each sub-menu is a child of its button, so refreshing while a
  // popup is open would destroy the open menu; the address also waits for the next tick.
  if (QApplication::activePopupWidget()) return;  // a sub-menu is open
  if (hooks_.stream_url) address_->setText(Qs(hooks_.stream_url()));
  if (!hooks_.menu) return;
  std::vector<MenuEntry> entries = hooks_.menu();
  std::string shape = MenuShape(entries);
  // Unchanged top level: the entries just fetched are dropped and the existing buttons stay.
  if (shape == shape_) return;
  shape_ = std::move(shape);
  Rebuild(entries);
}

void NoTrayWindow::Rebuild(const std::vector<MenuEntry>& entries) {
  // takeAt(0) until it returns null empties the layout; deleteLater lets the event loop destroy
  // the widgets after this call returns.
  while (QLayoutItem* item = buttons_->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const MenuEntry& e = entries[i];
    if (e.kind == MenuEntry::Kind::kSeparator) {
      auto* line = new QFrame(this);
      line->setFrameShape(QFrame::HLine);
      buttons_->addWidget(line);
      continue;
    }
    auto* b = new QPushButton(Qs(e.text), this);
    b->setEnabled(e.enabled);
    b->setStyleSheet("text-align: left; padding: 4px 8px;");
    if (e.kind == MenuEntry::Kind::kSubmenu) {
      auto* menu = new QMenu(b);
      // Filled when it opens, from the menu as it is then, so the command
      // ids match the renderer snapshot they refer to.
      connect(menu, &QMenu::aboutToShow, this, [this, menu, i] {
        // The captured index i refers to the top level as it was at the last rebuild; the checks
        // below drop the sub-menu's contents when that position no longer holds a sub-menu.
        menu->clear();
        std::vector<MenuEntry> now = hooks_.menu();
        if (i < now.size() && now[i].kind == MenuEntry::Kind::kSubmenu) {
          AddEntries(menu, now[i].children);
        }
      });
      connect(menu, &QMenu::triggered, this, [this](QAction* a) {
        // An action without an id reads as 0 and runs no command.
        const int id = a->data().toInt();
        if (id != 0 && hooks_.command) hooks_.command(id);
        // Queued, not direct, so a check mark moved by the command shows at once without waiting
        // for the timer.
        QTimer::singleShot(0, this, &NoTrayWindow::Refresh);
      });
      b->setMenu(menu);
    } else {
      // Only checked items are made checkable, so a click on an unchecked one does not toggle a
      // local check; the real state arrives with the next rebuild.
      b->setCheckable(e.checked);
      b->setChecked(e.checked);
      const int id = e.id;
      connect(b, &QPushButton::clicked, this, [this, id] {
        if (hooks_.command) hooks_.command(id);
        QTimer::singleShot(0, this, &NoTrayWindow::Refresh);
      });
    }
    buttons_->addWidget(b);
  }
}

void NoTrayWindow::ShowMessage(const QString& text) {
  // Newest first; with three kept, a fourth message drops the oldest.
  recent_.prepend(text);
  while (recent_.size() > kRecentMessages) recent_.removeLast();
  messages_->setText(recent_.join("\n\n"));
}

void NoTrayWindow::closeEvent(QCloseEvent* event) {
  // Without a tray this window is the only way back to the program.
  event->ignore();
  // The close is ignored in every case; kExit is sent only when both hooks exist and confirm_quit
  // returns true.
  if (hooks_.confirm_quit && hooks_.confirm_quit() && hooks_.command) {
    hooks_.command(static_cast<int>(Command::kExit));
  }
}

}  // namespace kv
