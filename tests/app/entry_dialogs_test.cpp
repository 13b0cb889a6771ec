// The URL and password dialogs on the offscreen platform: their fields'
// limits, the texts in English and Chinese, and how Enter, Escape and the
// buttons close them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <cstdlib>

#include "widgets/entry_dialogs.h"

namespace kv {
namespace {

// Creates the test program's single QApplication on first call, after forcing the offscreen
// platform. argc and argv are static because QApplication keeps references to them.
QApplication& App() {
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  // Runs on every call, but matters only before the first construction.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Sends only the key press, synchronously, to the widget itself; no release follows.
void Press(QWidget* w, int key) {
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(w, &down);
}

TEST(EntryDialogs, FieldsAndTexts) {
  App();
  StringTable en, zh;
  // The builds from 1033 and 2052 yield the English and Chinese texts expected below.
  en.Build(1033, 65001, {});
  zh.Build(2052, 65001, {});
  CEntryDialog url(CEntryDialog::Kind::kUrl, en, 1.0);
  EXPECT_EQ(url.windowTitle().toStdString(), "Assigned URL Playback");
  EXPECT_EQ(url.field()->maxLength(), 1024);
  EXPECT_EQ(url.field()->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(url.button(kUrlConfirmButton)->text().toStdString(), "Confirm");
  EXPECT_EQ(url.button(kUrlCancelButton)->text().toStdString(), "Cancel");
  CEntryDialog pw(CEntryDialog::Kind::kPassword, zh, 1.0);
  EXPECT_EQ(pw.windowTitle().toStdString(), "需要密码");
  EXPECT_EQ(pw.field()->maxLength(), 10);
  EXPECT_EQ(pw.field()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(pw.button(kPasswordConfirmButton)->text().toStdString(), "确定");
  // Every label fits its box (no text is cut off).
  CEntryDialog pw_en(CEntryDialog::Kind::kPassword, en, 1.0);
  // Measures only each label's horizontal advance against its width, as single-line text.
  for (QLabel* l : pw_en.findChildren<QLabel*>()) {
    EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->width()) << l->text().toStdString();
  }
}

TEST(EntryDialogs, HowTheyClose) {
  App();
  StringTable en;
  en.Build(1033, 65001, {});
  struct Case {
    CEntryDialog::Kind kind;
    int key;  // 0: the Confirm button, -1: the Cancel button
    bool confirmed;
  } cases[] = {
      {CEntryDialog::Kind::kUrl, Qt::Key_Return, false},  // Enter closes, no push
      {CEntryDialog::Kind::kUrl, Qt::Key_Escape, false},
      {CEntryDialog::Kind::kUrl, 0, true},
      {CEntryDialog::Kind::kUrl, -1, false},
      {CEntryDialog::Kind::kPassword, Qt::Key_Return, true},  // Enter confirms
      {CEntryDialog::Kind::kPassword, Qt::Key_Enter, true},
      {CEntryDialog::Kind::kPassword, Qt::Key_Escape, false},
      {CEntryDialog::Kind::kPassword, -1, false},
  };
  // Each case uses a fresh, shown dialog with focus in the field and text already typed, so a key
  // press arrives as it would after typing.
  for (const Case& c : cases) {
    CEntryDialog d(c.kind, en, 1.0);
    const bool url = c.kind == CEntryDialog::Kind::kUrl;
    bool finished = false;
    QObject::connect(&d, &QDialog::finished, [&] { finished = true; });
    d.show();
    d.field()->setFocus();
    d.field()->setText("typed");
    if (c.key == 0) {
      d.button(url ? kUrlConfirmButton : kPasswordConfirmButton)->click();
    } else if (c.key == -1) {
      d.button(url ? kUrlCancelButton : kPasswordCancelButton)->click();
    } else {
      Press(&d, c.key);
    }
    // finished is emitted however the dialog closes, so the outcome is told apart through
    // confirmed.
    EXPECT_TRUE(finished) << url << " " << c.key;
    EXPECT_EQ(d.confirmed(), c.confirmed) << url << " " << c.key;
    // The typed text survives every way of closing, whether confirmed or cancelled.
    EXPECT_EQ(d.text(), "typed");
  }
}

}  // namespace
}  // namespace kv
