#include "app/sender_app.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "platform/single_instance.h"
#include "app/app_context.h"
#include "app/main_window.h"
#include "widgets/qt_platform.h"

namespace kv {

// The application object: language, string table, single instance, then the
// hidden main window runs until "Exit".
class CRaVazuvUruApp {
 public:
  int InitInstance(int argc, char** argv) {
    CatchTerminationSignals();
    // 1-2: the UI language and the string table, before anything is shown.
    ctx_.path = ReadProgramPath();
    ctx_.app_name = ctx_.path.file_name.empty() ? "KorvelPcSender" : ctx_.path.file_name;
    ctx_.layout = DetectInstallLayout(ctx_.path.directory);
    ctx_.locale = ReadLocale();
    ctx_.conv = std::make_unique<TextConv>(ctx_.locale.code_page);
    ctx_.chinese = MakeChineseTextConverter();
    ctx_.strings.Build(ctx_.locale.ui_language, ctx_.locale.code_page,
                       [this](const std::string& s) {
                         return ctx_.chinese->SimplifiedToTraditional(s);
                       });

    ChoosePlatformWithoutDisplay("KorvelPcSender");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QString::fromStdString(ctx_.app_name));

    // 3: one instance; the second says so and ends with exit code 0.
    SingleInstance instance(ctx_.app_name);
    if (!instance.Acquire()) {
      // Nothing runs here that needs an orderly end: a signal ends this run,
      // even while the box below waits for a click.
      if (ReleaseTerminationSignals()) return 0;
      const std::string& text = ctx_.strings.Get("IDS_MSGDUPPROG");
      std::fprintf(stderr, "%s: %s\n", ctx_.app_name.c_str(), text.c_str());
      if (QGuiApplication::platformName() != "offscreen") {
        QMessageBox box(QMessageBox::Warning, QString::fromStdString(ctx_.app_name),
                        QString::fromStdString(text), QMessageBox::Ok);
        box.exec();
      }
      return 0;
    }

    // 5-6: the main window runs until "Exit".
    CRaVazuvUruDlg dlg(ctx_);
    dlg.InstallSignalHandlers();
    dlg.OnInitDialog();
    QApplication::exec();
    return 0;
  }

 private:
  AppContext ctx_;
};

int RunSenderApp(int argc, char** argv) {
  CRaVazuvUruApp app;
  return app.InitInstance(argc, argv);
}

}  // namespace kv
