/*
 * Runs the updater. It rebuilds the package path from the command line, builds localized strings,
 * and shows a tray icon when a tray is available. Next it ends the sender running from its own
 * directory and extracts the package with full paths over that directory. Finally it deletes the
 * package and starts the sender again, detached. No Qt event loop runs, so tray balloons are
 * delivered by pumping events by hand.
 */
#include "updater/updater_app.h"

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <iostream>
#include <memory>
#include <string>

#include "core/string_table.h"
#include "platform/chinese_converter.h"
#include "platform/locale_info.h"
#include "platform/process.h"
#include "update/package_extract.h"
#include "update/sender_process.h"
#include "widgets/qt_platform.h"

namespace kv {
namespace {

constexpr char kSenderName[] = "KorvelPcSender";
constexpr int kSenderGraceMs = 5000;    // its orderly shutdown restores the sound devices
constexpr int kBalloonLingerMs = 1500;  // the success balloon stays this long

QIcon UpdaterIcon() {
  // The icon is drawn at run time: a blue disc with a white downward arrow.
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1e, 0x6f, 0xd9));
  p.drawEllipse(4, 4, 56, 56);
  p.setBrush(Qt::white);
  const QPointF arrow[7] = {QPointF(26, 14), QPointF(38, 14), QPointF(38, 32), QPointF(47, 32),
                            QPointF(32, 50), QPointF(17, 32), QPointF(26, 32)};
  p.drawPolygon(arrow, 7);
  return QIcon(pm);
}

// Lets the tray host show what was just asked for.
void Pump(int ms) {
  // Pump(0) runs a single round of events without sleeping. Pump(1500) repeats every ~20 ms until
  // 1.5 s have passed.
  QElapsedTimer t;
  t.start();
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (ms > 0) usleep(20000);
  } while (t.elapsed() < ms);
}

}  // namespace

int RunUpdaterApp(int argc, char** argv) {
  // The whole command line is the package path, as given.
  std::string package;
  // The arguments are rejoined with single spaces, so a path the shell split at its spaces comes
  // back whole. A run of spaces becomes one space.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) package += ' ';
    package += argv[i];
  }
  // Without a package argument the updater exits at once with 0.
  if (package.empty()) return 0;

  const ProgramPath self = ReadProgramPath();
  // The directory ends with '/', as FindProcessByExeName and the sender path below expect.
  const std::string dir = self.directory.empty() ? "./" : self.directory;
  const LocaleInfo locale = ReadLocale();
  std::unique_ptr<ChineseTextConverter> chinese = MakeChineseTextConverter();
  StringTable strings;
  strings.Build(locale.ui_language, locale.code_page,
                [&chinese](const std::string& s) { return chinese->SimplifiedToTraditional(s); });
  const QString title = QString::fromStdString(strings.Get("IDS_UPDATER_TITLE"));

  ChoosePlatformWithoutDisplay("KorvelPcUpdate");
  QApplication app(argc, argv);
  // No window is ever opened, so closing windows must not quit the application.
  QApplication::setQuitOnLastWindowClosed(false);
  QSystemTrayIcon tray(UpdaterIcon());
  tray.setToolTip(title);
  const bool tray_up = QSystemTrayIcon::isSystemTrayAvailable();
  if (tray_up) {
    tray.show();
    tray.showMessage(title, QString::fromStdString(strings.Get("IDS_UPDATER_START")),
                     QSystemTrayIcon::Information, 3000);
    Pump(0);
  }

  // End the sender: its normal shutdown first, SIGKILL only after 5 s.
  const pid_t sender = FindProcessByExeName(kSenderName, dir);
  // Ending the sender only when one was found; the result is printed but never stops the update.
  if (sender > 0) {
    EndResult r = EndProcess(sender, kSenderGraceMs);
    std::cout << "sender " << sender
              << (r == EndResult::kExited   ? " ended"
                  : r == EndResult::kKilled ? " killed"
                  : r == EndResult::kGone   ? " gone"
                                            : " could not be ended")
              << std::endl;
  }

  // "x" keeps full paths under dir, and true selects the framed error format.
  const ExtractRequest x{"x", package, std::string(), dir, true};
  ExtractPackage(x, &std::cout);  // the sender restarts whatever the result
  std::cout.flush();

  if (tray_up) {
    tray.showMessage(title, QString::fromStdString(strings.Get("IDS_UPDATER_DONE")),
                     QSystemTrayIcon::Information, 3000);
  }
  // The package is deleted whatever the extraction gave.
  unlink(package.c_str());
  const std::string sender_path = std::string(dir).append(kSenderName);
  // The sender is started detached, with the installation directory as the working directory.
  if (SpawnDetached(sender_path, {}, dir) < 0) {
    std::cerr << "KorvelPcUpdate: can not start " << dir << kSenderName << std::endl;
  }
  // Keeps pumping events so the success balloon stays on screen before the process exits.
  if (tray_up) Pump(kBalloonLingerMs);
  return 0;
}

}  // namespace kv
