// The program's factory for the real media-controller library. Kept in a file
// of its own so that code and tests using a stand-in do not link the library.
#include "dlna/renderer_controller.h"

namespace kv {

ControllerFactory LibraryControllerFactory(std::string interface_name) {
  ControllerFactory f;
  f.create = [name = std::move(interface_name)](UPNP_MediaControllerDelegate* delegate) {
    return UPNP_MediaControllerInterface::UPNP_InitControllerInstance(
        delegate, name.empty() ? nullptr : name.c_str(), nullptr, true, nullptr);
  };
  f.destroy = [] { UPNP_MediaControllerInterface::UPNP_DeinitControllerInstance(); };
  return f;
}

}  // namespace kv
