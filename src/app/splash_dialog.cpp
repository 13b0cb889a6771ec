/*
 * Plays the language's welcome pictures from the program directory in a loop, one per second, and
 * deletes both languages' pictures when the dialog finishes, whatever its result. With no pictures
 * the dialog stays empty and the timer never starts.
 */
#include "app/splash_dialog.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>
#include <filesystem>

namespace kv {
namespace {
const char* const kZhImages[] = {"welcome1_zh.jpg", "welcome2_zh.jpg"};
const char* const kEnImages[] = {"welcome1_en.jpg", "welcome2_en.jpg"};
}  // namespace

CSplashDlg::CSplashDlg(bool chinese_ui, const std::string& directory, QWidget* parent)
    : QDialog(parent), directory_(directory) {
  setWindowTitle("Welcome using KorvelPcSender");
  // Stops at the first missing file: if only the second picture exists, none is shown; if only the
  // first exists, the count is 1.
  for (const char* name : chinese_ui ? kZhImages : kEnImages) {
    if (directory_.empty() || !std::filesystem::exists(directory_ + name)) break;
    images_.emplace_back(directory_ + name);
  }
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  label_ = new QLabel(this);
  layout->addWidget(label_);
  connect(&timer_, &QTimer::timeout, this, &CSplashDlg::ShowNext);
  if (!images_.empty()) {
    ShowNext();
    timer_.start(1000);
  }
}

void CSplashDlg::ShowNext() {
  if (images_.empty()) return;
  // current_ modulo the count cycles 0, 1, 0, 1 with two pictures; a single picture is reloaded
  // every tick.
  QPixmap pm(QString::fromStdString(images_[current_ % images_.size()]));
  label_->setPixmap(pm);
  ++current_;
}

// QDialog routes accept, reject and closing the window through done, so the pictures are deleted
// however the dialog ends; the error_code keeps a missing file from throwing.
void CSplashDlg::done(int r) {
  timer_.stop();
  // Shown once: closing removes all four pictures.
  std::error_code ec;
  if (!directory_.empty()) {
    for (const char* name : kZhImages) std::filesystem::remove(directory_ + name, ec);
    for (const char* name : kEnImages) std::filesystem::remove(directory_ + name, ec);
  }
  QDialog::done(r);
}

}  // namespace kv
