/*
 * Builds the restart prompt from its template at scale 1 and connects OK to the restart callback
 * and Cancel to the quit callback. Empty callbacks are replaced by RestartComputer and an
 * immediate exit with code 0. Neither button closes the dialog through QDialog, so what follows is
 * up to the callbacks.
 */
#include "widgets/restart_dialog.h"

#include <cstdlib>

#include "platform/process.h"
#include "widgets/install_dialog.h"

namespace kv {

void RestartComputer() {
  // Not checked: when the command is missing or refused nothing happens.
  Spawn("/usr/bin/systemctl", {"reboot"}, std::string(), true);
}

CRestartDlg::CRestartDlg(uint16_t ui_language, std::function<void()> restart,
                         std::function<void()> quit, QWidget* parent)
    : QDialog(parent),
      template_(RestartPromptTemplate(ui_language)),
      restart_(restart ? std::move(restart) : std::function<void()>(RestartComputer)),
      quit_(quit ? std::move(quit) : std::function<void()>([] { std::exit(0); })) {
  BuildPromptDialog(this, template_, 1.0, kPromptFontHeight, &buttons_);
  if (QPushButton* ok = button(kRestartOkButton)) {
    connect(ok, &QPushButton::clicked, this, [this] { restart_(); });
  }
  if (QPushButton* cancel = button(kRestartCancelButton)) {
    connect(cancel, &QPushButton::clicked, this, [this] { quit_(); });
  }
}

QPushButton* CRestartDlg::button(int id) const {
  auto it = buttons_.find(id);
  return it == buttons_.end() ? nullptr : it->second;
}

// QDialog::reject is not called, so Escape or the close button never hide the dialog here; only
// quit_ runs.
void CRestartDlg::reject() {
  quit_();
}

void CRestartDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  raise();
  activateWindow();
}

}  // namespace kv
