// CPlayerDlg, the play controller window: a small tool window at the
// bottom right of the primary screen's work area, on top of other windows
// and not in the task bar. It draws the PlayController's display and
// forwards clicks to it; it holds no playback state of its own.
// Main thread only.
#pragma once

#include <QIcon>
#include <QSlider>
#include <QWidget>
#include <map>
#include <string>

#include "core/string_table.h"
#include "dlna/play_controller.h"

class QLabel;
class QToolButton;

namespace kv {

// The seek slider: a left-button release over it reports where, with the
// slider's channel, so the controller can seek there (a press on the
// channel does not page-step).
class CMySlider : public QSlider {
  Q_OBJECT
 public:
  explicit CMySlider(QWidget* parent = nullptr);
  // The channel (groove) in slider coordinates.
  QRect ChannelRect() const;

 signals:
  void releasedAt(int x, int channel_left, int channel_width);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  bool dragging_ = false;
};

// The volume slider: a press beside the thumb (on the channel or its tick
// marks) moves it one page step towards the press at once.
class CVolumeSlider : public QSlider {
  Q_OBJECT
 public:
  explicit CVolumeSlider(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
};

class CPlayerDlg : public QWidget, public PlayerWindow {
  Q_OBJECT
 public:
  // Control ids.
  enum Id {
    kSeekSlider = 1001,
    kPlayButton = 1028,
    kStopButton = 1029,
    kPreviousButton = 1030,
    kNextButton = 1031,
    kPositionText = 1037,
    kTitleText = 1038,
    kDurationText = 1039,
    kVolumeSlider = 1044,
    kModeButton = 1055,
  };
  // Client size at scale 1, in pixels.
  static constexpr int kWidth = 305;
  static constexpr int kHeight = 140;

  CPlayerDlg(PlayController& logic, const StringTable& strings, double scale);

  // PlayerWindow.
  void ShowWindow() override;
  void HideWindow() override;
  void Refresh() override;
  void FocusSeekSlider() override;

  QWidget* control(int id) const;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void Place();
  QToolButton* Button(int id, const QRect& box);
  QRect Scaled(int x, int y, int w, int h) const;
  // The icon of a resource picture at a size, drawn once.
  const QIcon& Icon(const char* name, int size);

  PlayController& logic_;
  const StringTable& strings_;
  const double scale_;
  std::map<int, QWidget*> controls_;
  QToolButton* play_ = nullptr;
  QToolButton* stop_ = nullptr;
  QToolButton* previous_ = nullptr;
  QToolButton* next_ = nullptr;
  QToolButton* mode_ = nullptr;
  CMySlider* seek_ = nullptr;
  CVolumeSlider* volume_ = nullptr;
  QLabel* position_ = nullptr;
  QLabel* duration_ = nullptr;
  QLabel* title_ = nullptr;
  std::string title_text_;
  std::map<std::string, QIcon> icons_;
};

}  // namespace kv
