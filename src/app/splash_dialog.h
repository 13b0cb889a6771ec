// The welcome window: shows the welcome pictures of the program's directory
// in turn, once after installation; closing it deletes the pictures.
#pragma once

#include <QDialog>
#include <QTimer>
#include <string>
#include <vector>

class QLabel;

namespace kv {

class CSplashDlg : public QDialog {
  Q_OBJECT
 public:
  // `directory`: the program's directory with its trailing '/'; no pictures
  // when it is empty.
  CSplashDlg(bool chinese_ui, const std::string& directory, QWidget* parent = nullptr);
  // Pictures present, counted in list order up to the first missing one.
  int ImageCount() const { return static_cast<int>(images_.size()); }

 protected:
  void done(int r) override;

 private:
  void ShowNext();
  std::string directory_;
  std::vector<std::string> images_;
  size_t current_ = 0;
  QLabel* label_ = nullptr;
  QTimer timer_;
};

}  // namespace kv
