// The tray's "Allowed viewers" window: which hosts may watch and control this
// screen (pushed to or allowed in a prompt), which were denied, and a button
// that forgets them all. Main thread only.
#pragma once

#include <QDialog>

#include "core/string_table.h"
#include "mirror/viewer_consent.h"

class QLabel;

namespace kv {

class ViewersDialog : public QDialog {
  Q_OBJECT
 public:
  ViewersDialog(const StringTable& strings, ViewerConsent& consent, QWidget* parent = nullptr);

 private:
  void Refresh();

  const StringTable& strings_;
  ViewerConsent& consent_;
  QLabel* list_ = nullptr;
};

}  // namespace kv
