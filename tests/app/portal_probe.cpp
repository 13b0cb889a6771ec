// portal_probe: drives the program's desktop-portal client once against
// whatever answers on the session bus (the end-to-end tests' stand-in):
// Start with the given restore token, then, through the remote input
// injector, a pointer move to (10,20), a move by (1,-1), a left click and the
// character 'a'; then Stop. Prints key=value lines of what came back.
#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "app/dbus_screen_cast_portal.h"
#include "platform/portal_input.h"

int main(int argc, char** argv) {
  std::string token = argc > 1 ? argv[1] : "";
  int qt_argc = 1;
  QCoreApplication app(qt_argc, argv);
  kv::DbusPortal portal = kv::MakeDbusPortal();
  kv::ScreenCastStream stream;
  std::string detail;
  const kv::ScreenCastOutcome outcome = portal.screen_cast->Start(token, &stream, &detail);
  std::printf("outcome=%d\nnode=%u\nsize=%dx%d\ntoken=%s\nfd=%d\naccess=%d\ndetail=%s\n",
              static_cast<int>(outcome), stream.node_id, stream.width, stream.height,
              stream.restore_token.c_str(), stream.pipewire_fd.valid() ? 1 : 0,
              static_cast<int>(portal.remote_input->Access()), detail.c_str());
  int unavailable = 0;
  auto injector = kv::MakePortalInputInjector(portal.remote_input, nullptr, [&] { ++unavailable; });
  bool ok = injector->MoveTo(10, 20);
  ok = injector->MoveBy(1, -1) && ok;
  ok = injector->Button(kv::PointerButton::kLeft, true) && ok;
  ok = injector->Button(kv::PointerButton::kLeft, false) && ok;
  ok = injector->TypeCharacter(U'a') && ok;
  std::printf("input_ok=%d\nunavailable=%d\n", ok ? 1 : 0, unavailable);
  portal.screen_cast->Stop();
  std::printf("access_after_stop=%d\n", static_cast<int>(portal.remote_input->Access()));
  return 0;
}
