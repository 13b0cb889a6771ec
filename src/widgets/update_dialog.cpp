/*
 * Lays out the update offer from a template built from the string table and the given text at
 * scale 1, and keeps it above other windows. OK maps to accept and Cancel to reject, so exec
 * reports the choice.
 */
#include "widgets/update_dialog.h"

#include "update/update_prompt.h"
#include "widgets/install_dialog.h"

namespace kv {

CUpdateDialog::CUpdateDialog(const StringTable& strings, const std::string& text, QWidget* parent)
    : QDialog(parent), template_(UpdatePromptTemplate(strings, text)) {
  BuildPromptDialog(this, template_, 1.0, kPromptFontHeight, &buttons_);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  if (QPushButton* ok = button(kUpdateOkButton)) {
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  }
  if (QPushButton* cancel = button(kUpdateCancelButton)) {
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  }
}

QPushButton* CUpdateDialog::button(int id) const {
  auto it = buttons_.find(id);
  return it == buttons_.end() ? nullptr : it->second;
}

void CUpdateDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  raise();
  activateWindow();
}

}  // namespace kv
