/*
 * RunSenderApp creates the QApplication from the command-line arguments and returns 0.
 */
#include "shell/qt/sender_app.h"

#include <QApplication>

namespace kv {
int RunSenderApp(int argc, char** argv) {
  QApplication app(argc, argv);
  return 0;
}
}  // namespace kv
