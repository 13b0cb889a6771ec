/*
 * Turns a PromptTemplate into Qt widgets on a dialog, and uses that to build the install prompt.
 * BuildPromptDialog converts dialog units to pixels and picks one font for all controls. It then
 * creates buttons, edit fields and labels in template order, records buttons and edits by id in
 * the caller's maps, and finally grows any label whose wrapped text needs more height.
 * CInstallDialog builds itself this way and connects the confirm button, found by id, to
 * OnConfirm. OnConfirm runs the install callback and then accepts. RunInstallDialog runs such a
 * dialog modally and returns exec's result.
 */
#include "widgets/install_dialog.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QStringList>
#include <vector>

namespace kv {

void BuildPromptDialog(QDialog* dialog, const PromptTemplate& t, double scale, int font_height,
                       std::map<int, QPushButton*>* buttons, std::map<int, QLineEdit*>* edits) {
  // Rounds dialog units to pixels. For example, 200 horizontal units at scale 1.25 give 200 * 1.5
  // * 1.25 = 375 pixels, and 10 vertical units at scale 1 give 16.25 + 0.5, truncated to 16.
  auto px = [scale](int du, double unit) { return static_cast<int>(du * unit * scale + 0.5); };
  dialog->setWindowTitle(QString::fromStdString(t.caption));
  dialog->setWindowIcon(QApplication::windowIcon());
  dialog->setFixedSize(px(t.width, kDialogUnitX), px(t.height, kDialogUnitY));
  // The height is the font's cell height (ascent plus descent), as a
  // positive LOGFONT height: the largest pixel size whose lines fit it.
  QFont font;
  font.setFamilies({QString::fromUtf8(kPromptFontFace), "Microsoft YaHei", "Noto Sans CJK SC",
                    "WenQuanYi Micro Hei", "DejaVu Sans"});
  font.setWeight(QFont::Normal);
  const int cell = font_height > 0 ? font_height : kPromptFontHeight;
  int pixels = cell;
  font.setPixelSize(pixels);
  while (pixels > 6 && QFontMetrics(font).height() > cell) font.setPixelSize(--pixels);
  std::vector<QLabel*> labels;
  for (const auto& c : t.controls) {
    QWidget* w = nullptr;
    const QString text = QString::fromStdString(c.text);
    if (c.kind == PromptControl::kButton) {
      auto* b = new QPushButton(text, dialog);
      b->setDefault(c.default_button);
      b->setAutoDefault(c.default_button);
      (*buttons)[c.id] = b;
      w = b;
    } else if (c.kind == PromptControl::kEdit) {
      auto* e = new QLineEdit(text, dialog);
      if (c.max_length > 0) e->setMaxLength(c.max_length);
      if (c.password) e->setEchoMode(QLineEdit::Password);
      // Edits carry their id as object name so they can be found among the dialog's children;
      // labels get one only for positive ids.
      e->setObjectName(QString::number(c.id));
      if (edits) (*edits)[c.id] = e;
      w = e;
    } else {
      auto* l = new QLabel(text, dialog);
      l->setWordWrap(true);
      l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      if (c.id > 0) l->setObjectName(QString::number(c.id));
      labels.push_back(l);
      w = l;
    }
    w->setFont(font);
    w->setGeometry(px(c.x, kDialogUnitX), px(c.y, kDialogUnitY), px(c.width, kDialogUnitX),
                   px(c.height, kDialogUnitY));
  }
  // A text that does not fit its box with the fonts this system has grows
  // downwards, moving what is below it and the dialog's bottom edge, so the
  // whole text stays readable.
  int dialog_height = px(t.height, kDialogUnitY);
  for (QLabel* l : labels) {
    const QRect box = l->geometry();
    // heightForWidth gives the height the wrapped text needs at the box's width. The geometry is
    // read after earlier labels have moved it, so the shifts add up.
    const int extra = l->heightForWidth(box.width()) - box.height();
    if (extra <= 0) continue;
    for (QWidget* other : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      // Every direct child starting at or below the label's last pixel row moves down by the same
      // amount, so the gaps below the label stay as laid out.
      if (other != l && other->y() >= box.bottom()) other->move(other->x(), other->y() + extra);
    }
    l->resize(box.width(), box.height() + extra);
    dialog_height += extra;
  }
  // The final height is the template's scaled height plus the sum of all label growths.
  dialog->setFixedSize(px(t.width, kDialogUnitX), dialog_height);
}

CInstallDialog::CInstallDialog(uint16_t ui_language, double scale, std::function<void()> install,
                               QWidget* parent)
    : QDialog(parent), template_(InstallPromptTemplate(ui_language)), install_(std::move(install)) {
  // The font cell is scaled here, with scale 1 used when the given scale is not positive. No edit
  // map is passed, so only buttons are recorded.
  BuildPromptDialog(this, template_, scale,
                    static_cast<int>(kPromptFontHeight * (scale > 0 ? scale : 1.0) + 0.5),
                    &buttons_);
  // When the template has no button with the confirm id, button returns null and nothing is
  // connected.
  if (QPushButton* b = button(kInstallConfirmButton)) {
    connect(b, &QPushButton::clicked, this, &CInstallDialog::OnConfirm);
  }
}

QPushButton* CInstallDialog::button(int id) const {
  auto it = buttons_.find(id);
  return it == buttons_.end() ? nullptr : it->second;
}

void CInstallDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Raising and activating after the base show brings the prompt to the front as it appears.
  raise();
  activateWindow();
}

void CInstallDialog::OnConfirm() {
  // The callback runs to completion before accept, so exec returns Accepted only after the install
  // step has returned.
  if (install_) install_();
  accept();
}

int RunInstallDialog(uint16_t ui_language, double scale, std::function<void()> install,
                     QWidget* parent) {
  CInstallDialog dlg(ui_language, scale, std::move(install), parent);
  return dlg.exec();
}

}  // namespace kv
