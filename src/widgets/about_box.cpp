/*
 * Shows an About dialog whose lines and button labels come from the string table. Its Help button
 * opens the help file at the given path with the desktop's default handler. The dialog keeps a
 * reference to the string table, which must therefore outlive it.
 */
#include "widgets/about_box.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace kv {

AboutBox::AboutBox(const StringTable& strings, std::string help_path, QWidget* parent)
    : QDialog(parent), strings_(strings), help_path_(std::move(help_path)) {
  QString title = QString::fromStdString(strings.Get("IDS_ABOUTBOX"));
  // The same string serves as a menu entry, so its accelerator marker and trailing dots are
  // removed before it becomes the title.
  title.remove("(&A)").remove("...");
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  auto line = [&](const char* label, const char* key) {
    auto* l = new QLabel(QString(label) + QString::fromStdString(strings.Get(key)), this);
    // Selectable by mouse so that the version and contact lines can be copied.
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(l);
  };
  line("Version    : ", "IDS_BUILDID");
  line("Developer: ", "IDS_DEVINFOID");
  line("Feedback : ", "IDS_FEEDINFOID");
  line("Website   : ", "IDS_WEBINFOID");
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  QPushButton* help = buttons->addButton(QString::fromStdString(strings.Get("IDS_ABOUT")),
                                         QDialogButtonBox::HelpRole);
  connect(help, &QPushButton::clicked, this, &AboutBox::OpenHelp);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
}

void AboutBox::OpenHelp() {
  QString path = QString::fromStdString(help_path_);
  // A missing file gets a message box instead of a call to openUrl, which would give the user no
  // explanation.
  if (!QFileInfo::exists(path)) {
    QMessageBox::information(this, QString::fromStdString(strings_.Get("IDS_MSGTITLE")),
                             QString::fromStdString(strings_.Get("IDS_HELPNOTFOUND")));
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace kv
