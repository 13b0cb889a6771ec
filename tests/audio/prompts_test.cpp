// The install and restart prompts: their texts and layout in the three
// languages, and what their buttons do, drawn by Qt on the offscreen
// platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <cstdlib>

#include "audio/sound_card_prompts.h"
#include "widgets/install_dialog.h"
#include "widgets/restart_dialog.h"

namespace kv {
namespace {

// Creates one offscreen QApplication per process on the first call; later calls only set the
// variable again and return the same instance. Every widget test calls this first.
QApplication& App() {
  static int argc = 1;
  static char name[] = "audio_tests";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

TEST(SoundCardPromptsTest, TemplatesByLanguage) {
  struct Case {
    uint16_t ui;
    uint16_t chosen;
    int install_height;
    const char* install_text_start;
    const char* confirm;
    const char* restart_text;
    const char* ok;
    const char* cancel;
  } cases[] = {
      {1033, 1033, 63, "In order to transfer sound while screen mirrorring", "Confirm",
       "Would you like to restart computer to make the new version take effect now?", "OK",
       "Cancel"},
      {1031, 1033, 63, "In order to transfer sound", "Confirm", "Would you like", "OK", "Cancel"},
      {2052, 2052, 53, "为了屏幕镜像时能正常传送声音，需要安装虚拟声卡", "确定",
       "是否重启电脑以便新版本生效？", "确定", "取消"},
      {1028, 1028, 53, "為了螢幕鏡像時能正常推送聲音，需要安裝虛擬聲卡", "确定",
       "是否重啟電腦以便新版本生效？", "確定", "取消"},
      {3076, 1028, 53, "為了螢幕鏡像時", "确定", "是否重啟電腦", "確定", "取消"},
  };
  // Languages without their own texts fall back: 1031 to 1033 and 3076 to 1028. The shorter
  // templates (53 against 63) move the confirm button up by the same 10 units (33 against 43).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ui);
    const PromptTemplate install = InstallPromptTemplate(c.ui);
    EXPECT_EQ(install.template_id, 190);
    EXPECT_EQ(install.language, c.chosen);
    EXPECT_EQ(install.caption, "KorvelPcSender");
    EXPECT_EQ(install.width, 136);
    EXPECT_EQ(install.height, c.install_height);
    const PromptControl* confirm = install.Find(kInstallConfirmButton);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text, c.confirm);
    EXPECT_TRUE(confirm->default_button);
    EXPECT_EQ(confirm->x, 48);
    EXPECT_EQ(confirm->y, c.install_height == 63 ? 43 : 33);
    const PromptControl* text = install.Find(kInstallTextId);
    ASSERT_NE(text, nullptr);
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(text->text.rfind(c.install_text_start, 0), 0u) << text->text;

    const PromptTemplate restart = RestartPromptTemplate(c.ui);
    EXPECT_EQ(restart.template_id, 170);
    EXPECT_EQ(restart.width, 199);
    EXPECT_EQ(restart.height, 54);
    EXPECT_EQ(restart.Find(kRestartOkButton)->text, c.ok);
    EXPECT_EQ(restart.Find(kRestartCancelButton)->text, c.cancel);
    EXPECT_EQ(restart.Find(kRestartTextId)->text.rfind(c.restart_text, 0), 0u);
    EXPECT_EQ(restart.Find(kRestartTextId)->x, c.chosen == 1033 ? 21 : 45);
  }
  EXPECT_EQ(InstallPromptTemplate(1033).Find(kInstallTextId)->text,
            "In order to transfer sound while screen mirrorring, We need to install a virtual "
            "Sound Card");
}

TEST(InstallDialogTest, ButtonInstallsAndCloses) {
  App();
  int installs = 0;
  CInstallDialog dlg(1033, 1.0, [&] { ++installs; });
  EXPECT_EQ(dlg.windowTitle(), "KorvelPcSender");
  // 136x63 dialog units; taller only when the text needs it.
  EXPECT_EQ(dlg.width(), 204);
  EXPECT_GE(dlg.height(), 102);
  QPushButton* confirm = dlg.button(kInstallConfirmButton);
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->text(), "Confirm");
  EXPECT_TRUE(confirm->isDefault());
  EXPECT_EQ(confirm->x(), 72);
  EXPECT_EQ(confirm->size(), QSize(65, 21));
  // If the dialog grows for its text, the button stays 32 px from the bottom.
  EXPECT_EQ(dlg.height() - confirm->y(), 102 - 70);  // same distance from the bottom
  // At scale 1.0 the font cell is 14–18 px; the 1.5 test below expects 21–27, the same range times
  // 1.5.
  const int cell = QFontMetrics(confirm->font()).height();
  EXPECT_LE(cell, 18);
  EXPECT_GE(cell, 14);
  // The whole text can be read: nothing is cut off, the button is below it.
  const auto labels = dlg.findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  // At least heightForWidth means the wrapped text fits completely.
  EXPECT_GE(labels[0]->height(), labels[0]->heightForWidth(labels[0]->width()));
  EXPECT_LE(labels[0]->geometry().bottom(), confirm->y());
  dlg.show();
  // One click runs the install callback once, accepts the dialog and hides it.
  confirm->click();
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_FALSE(dlg.isVisible());
}

TEST(InstallDialogTest, ScaledFontAndChineseText) {
  App();
  // An empty callback is accepted; this test never clicks.
  CInstallDialog dlg(2052, 1.5, {});
  EXPECT_LE(QFontMetrics(dlg.button(kInstallConfirmButton)->font()).height(), 27);
  EXPECT_GE(QFontMetrics(dlg.button(kInstallConfirmButton)->font()).height(), 21);
  EXPECT_EQ(dlg.button(kInstallConfirmButton)->text(), QString::fromUtf8("确定"));
  const auto labels = dlg.findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(), QString::fromUtf8("为了屏幕镜像时能正常传送声音，需要安装虚拟声卡"));
}

TEST(RestartDialogTest, OkRestartsAndStaysOpenCancelQuits) {
  App();
  int restarts = 0, quits = 0;
  CRestartDlg dlg(
      1033, [&] { ++restarts; }, [&] { ++quits; });
  dlg.show();
  // OK runs the restart callback but leaves the dialog open, while both Cancel and reject run the
  // quit callback.
  dlg.button(kRestartOkButton)->click();
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(dlg.isVisible());
  dlg.button(kRestartCancelButton)->click();
  EXPECT_EQ(quits, 1);
  dlg.reject();  // Escape or the close button
  EXPECT_EQ(quits, 2);
  EXPECT_EQ(restarts, 1);
}

TEST(RestartDialogDeathTest, CancelEndsTheProgramWithCodeZero) {
  // The threadsafe style runs the statement in a fresh run of the test binary, so the QApplication
  // is created inside that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        App();
        CRestartDlg dlg(2052, [] {});
        dlg.button(kRestartCancelButton)->click();
        std::exit(3);  // not reached when Cancel ends the program
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kv
