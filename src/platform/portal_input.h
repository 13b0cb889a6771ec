// Remote input on Wayland desktops: the pointer and keys go to the desktop
// portal's remote-desktop session that mirroring opened. Where the desktop
// has no such portal (or the user gave no keyboard and pointer), remote
// control is not available; that is said once, through `on_unavailable`.
// Where it has no portal at all and an X display (XWayland) is there, the
// X injector takes the input instead.
#pragma once

#include <functional>
#include <memory>

#include "platform/input.h"
#include "platform/screen_cast.h"

namespace kv {

// `on_unavailable` runs on the injector's thread, at most once per injector.
std::unique_ptr<InputInjector> MakePortalInputInjector(std::shared_ptr<PortalRemoteInput> portal,
                                                       std::unique_ptr<InputInjector> x_fallback,
                                                       std::function<void()> on_unavailable);

}  // namespace kv
