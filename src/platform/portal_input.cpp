#include "platform/portal_input.h"

#include "platform/keysym.h"

namespace kv {
namespace {

// Linux input event codes of the pointer buttons.
constexpr int kBtnLeft = 0x110;
constexpr int kBtnRight = 0x111;

class PortalInputInjector : public InputInjector {
 public:
  PortalInputInjector(std::shared_ptr<PortalRemoteInput> portal,
                      std::unique_ptr<InputInjector> x_fallback,
                      std::function<void()> on_unavailable)
      : portal_(std::move(portal)),
        x_(std::move(x_fallback)),
        on_unavailable_(std::move(on_unavailable)) {}

  bool MoveTo(int x, int y) override {
    if (InputInjector* x11 = Fallback()) return x11->MoveTo(x, y);
    return Ready() && portal_->PointerMotionAbsolute(x, y);
  }
  bool MoveBy(int dx, int dy) override {
    if (InputInjector* x11 = Fallback()) return x11->MoveBy(dx, dy);
    return Ready() && portal_->PointerMotion(dx, dy);
  }
  bool Button(PointerButton button, bool down) override {
    if (InputInjector* x11 = Fallback()) return x11->Button(button, down);
    return Ready() &&
           portal_->PointerButton(button == PointerButton::kRight ? kBtnRight : kBtnLeft, down);
  }
  bool TypeCharacter(char32_t code_point) override {
    if (InputInjector* x11 = Fallback()) return x11->TypeCharacter(code_point);
    const uint32_t keysym = KeysymOf(code_point);
    if (keysym == kNoKeysym || !Ready()) return false;
    const bool pressed = portal_->KeyboardKeysym(keysym, true);
    const bool released = portal_->KeyboardKeysym(keysym, false);
    return pressed && released;
  }
  void Idle() override {
    if (x_) x_->Idle();
  }

 private:
  // The X injector when the desktop has no portal and one was given.
  InputInjector* Fallback() {
    return x_ && portal_->Access() == RemoteInputAccess::kNoPortal ? x_.get() : nullptr;
  }

  bool Ready() {
    switch (portal_->Access()) {
      case RemoteInputAccess::kReady:
        return true;
      case RemoteInputAccess::kUnavailable:
      case RemoteInputAccess::kNoPortal:
        if (!said_ && on_unavailable_) on_unavailable_();
        said_ = true;
        return false;
      case RemoteInputAccess::kNoSession:
        return false;
    }
    return false;
  }

  std::shared_ptr<PortalRemoteInput> portal_;
  std::unique_ptr<InputInjector> x_;
  std::function<void()> on_unavailable_;
  bool said_ = false;
};

}  // namespace

std::unique_ptr<InputInjector> MakePortalInputInjector(std::shared_ptr<PortalRemoteInput> portal,
                                                       std::unique_ptr<InputInjector> x_fallback,
                                                       std::function<void()> on_unavailable) {
  return std::make_unique<PortalInputInjector>(std::move(portal), std::move(x_fallback),
                                               std::move(on_unavailable));
}

}  // namespace kv
