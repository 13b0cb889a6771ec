/*
 * Before the QApplication exists, switches Qt to its offscreen platform, with a notice on stderr,
 * when QT_QPA_PLATFORM is unset and neither DISPLAY nor WAYLAND_DISPLAY is non-empty.
 */
#include "widgets/qt_platform.h"

#include <cstdio>
#include <cstdlib>

namespace kv {

void ChoosePlatformWithoutDisplay(const char* program) {
  if (std::getenv("QT_QPA_PLATFORM")) return;
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((x && *x) || (w && *w)) return;
  std::fprintf(stderr,
               "%s: no display found; running without a screen or tray icon.\n"
               "Use scripts/run, which starts a private virtual screen.\n",
               program);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace kv
