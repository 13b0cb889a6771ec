/*
 * Builds the URL and password entry dialogs from fixed templates through BuildPromptDialog, then
 * wires their Confirm and Cancel buttons and the keyboard. The template functions fill the layout
 * with string-table texts. The constructor scales it and finds the edit field by its id.
 * keyPressEvent and Confirm decide whether closing counts as confirmed, and callers read
 * confirmed() and text() once the dialog has finished.
 */
#include "widgets/entry_dialogs.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>

#include "dlna/url_password.h"
#include "widgets/install_dialog.h"

namespace kv {

PromptTemplate UrlDialogTemplate(const StringTable& s) {
  return {kUrlDialogTemplate,
          0,
          s.Get("IDS_URLPLAYBACK"),
          141,
          58,
          {{PromptControl::kText, -1, 18, 12, 40, 10, s.Get("IDS_URLLABEL"), false},
           {PromptControl::kEdit, kUrlEdit, 59, 11, 60, 12, "", false, kUrlFieldMaxChars, false},
           {PromptControl::kButton, kUrlConfirmButton, 18, 34, 43, 13, s.Get("IDS_CONFIRM"), false},
           {PromptControl::kButton, kUrlCancelButton, 75, 34, 44, 13, s.Get("IDS_CANCEL"), false}}};
}

PromptTemplate PasswordDialogTemplate(const StringTable& s) {
  return {
      kPasswordDialogTemplate,
      0,
      s.Get("IDS_PASSWORDREQUIRED"),
      141,
      58,
      {{PromptControl::kText, -1, 18, 12, 40, 10, s.Get("IDS_PASSWORDLABEL"), false},
       {PromptControl::kEdit, kPasswordEdit, 59, 11, 60, 12, "", false, kPasswordMaxChars, true},
       {PromptControl::kButton, kPasswordConfirmButton, 18, 34, 43, 13, s.Get("IDS_CONFIRM"),
        false},
       {PromptControl::kButton, kPasswordCancelButton, 75, 34, 44, 13, s.Get("IDS_CANCEL"),
        false}}};
}

CEntryDialog::CEntryDialog(Kind kind, const StringTable& strings, double scale, QWidget* parent)
    : QDialog(parent), kind_(kind) {
  const PromptTemplate t =
      kind == Kind::kUrl ? UrlDialogTemplate(strings) : PasswordDialogTemplate(strings);
  // A scale of zero or less falls back to 1, so the layout and font never collapse to nothing. The
  // font height is rounded to the nearest pixel, so 22.5 becomes 23.
  if (scale <= 0) scale = 1.0;
  std::map<int, QLineEdit*> edits;
  BuildPromptDialog(this, t, scale, static_cast<int>(kPromptFontHeight * scale + 0.5), &buttons_,
                    &edits);
  // operator[] on the local map yields null if the template had no such edit; field_ is then null
  // and text() returns an empty string.
  field_ = edits[kind == Kind::kUrl ? kUrlEdit : kPasswordEdit];
  // A one-word label ("Password:") cannot wrap: its font shrinks until the
  // word fits the box beside the field.
  for (QLabel* l : findChildren<QLabel*>()) {
    QFont f = l->font();
    // The font stops shrinking at 9 pixels even if the word still does not fit.
    while (f.pixelSize() > 9 && QFontMetrics(f).horizontalAdvance(l->text()) > l->width()) {
      f.setPixelSize(f.pixelSize() - 1);
    }
    l->setFont(f);
  }
  // No button is auto-default, so Enter reaches keyPressEvent instead of pressing whichever button
  // has focus by default.
  for (auto& [id, b] : buttons_) b->setAutoDefault(false);
  connect(button(kind == Kind::kUrl ? kUrlConfirmButton : kPasswordConfirmButton),
          &QPushButton::clicked, this, &CEntryDialog::Confirm);
  connect(button(kind == Kind::kUrl ? kUrlCancelButton : kPasswordCancelButton),
          &QPushButton::clicked, this, &QDialog::reject);
  if (field_) field_->setFocus();
}

QPushButton* CEntryDialog::button(int id) const {
  auto it = buttons_.find(id);
  return it == buttons_.end() ? nullptr : it->second;
}

std::string CEntryDialog::text() const {
  return field_ ? field_->text().toStdString() : std::string();
}

void CEntryDialog::SetCaption(const std::string& utf8) {
  setWindowTitle(QString::fromStdString(utf8));
}

void CEntryDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Raised and activated every time it is shown, so the prompt comes to the front with the field
  // ready for typing.
  raise();
  activateWindow();
  if (field_) field_->setFocus();
}

void CEntryDialog::keyPressEvent(QKeyEvent* e) {
  const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
  if (enter) {
    // A focused button is pressed as it is.
    if (auto* b = qobject_cast<QPushButton*>(focusWidget())) {
      b->click();
    } else if (kind_ == Kind::kPassword) {
      // Enter with the focus in the field confirms only in the password dialog. In the URL dialog
      // the same key closes without confirming.
      Confirm();
    } else {
      reject();
    }
    return;
  }
  QDialog::keyPressEvent(e);  // Escape closes without confirming
}

void CEntryDialog::Confirm() {
  // The flag is set before accept(), so handlers of the finished signal already see confirmed()
  // true.
  confirmed_ = true;
  accept();
}

}  // namespace kv
