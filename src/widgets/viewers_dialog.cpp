/*
 * Shows a ViewerConsent's allowed and denied hosts as selectable plain text, with a button that
 * forgets every decision and a Close button that rejects the dialog. Refresh rebuilds the whole
 * text from the consent's current lists, at construction and after each forget.
 */
#include "widgets/viewers_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {
namespace {

QString Text(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

ViewersDialog::ViewersDialog(const StringTable& strings, ViewerConsent& consent, QWidget* parent)
    : QDialog(parent), strings_(strings), consent_(consent) {
  // Reuses the menu entry's text as the title, with every "..." removed.
  setWindowTitle(Text(strings.Get("IDS_VIEWERSMENU")).remove("..."));
  auto* layout = new QVBoxLayout(this);
  list_ = new QLabel(this);
  list_->setTextFormat(Qt::PlainText);
  list_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(list_);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* forget =
      buttons->addButton(Text(strings.Get("IDS_VIEWERSFORGET")), QDialogButtonBox::ActionRole);
  QPushButton* close =
      buttons->addButton(Text(strings.Get("IDS_VIEWERSCLOSE")), QDialogButtonBox::RejectRole);
  forget->setObjectName("forget");
  close->setDefault(true);
  // The list is rebuilt at once, so both sections show their none line after a forget.
  connect(forget, &QPushButton::clicked, this, [this] {
    consent_.ForgetAll();
    Refresh();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  setMinimumWidth(360);
  Refresh();
}

void ViewersDialog::Refresh() {
  auto section = [this](const char* title, const std::vector<std::string>& hosts) {
    std::string text = strings_.Get(title) + "\n";
    // An empty list still gets its heading followed by one indented none line; otherwise each host
    // gets its own line, indented by four spaces, and the sections are separated by a blank line.
    if (hosts.empty()) text += "    " + strings_.Get("IDS_VIEWERSNONE") + "\n";
    for (const std::string& h : hosts) text += "    " + h + "\n";
    return text;
  };
  list_->setText(Text(section("IDS_VIEWERSALLOWED", consent_.AllowedHosts()) + "\n" +
                      section("IDS_VIEWERSDENIED", consent_.DeniedHosts())));
}

}  // namespace kv
