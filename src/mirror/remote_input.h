// The remote input events a receiver sends while it shows the mirrored
// desktop: the two datagram texts, the mapping of a receiver position onto the
// primary output, and the handler that replays one event through an
// InputInjector (placement rule of the left button, the 50 ms waits, relative
// movement, characters).
//
//   "PUT /miceEvent=<type>,<x>,<y>,<receiver width>,<receiver height>\r\n"
//   "PUT /keyEvent=<unused>,<UTF-16 code unit>\r\n"
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/input.h"
#include "platform/screen.h"

namespace kv {

// At most this many bytes of a datagram are read; the rest is lost.
inline constexpr int kRemoteInputMaxDatagram = 64;

struct RemoteMouseEvent {
  int type = 0;  // 1 relative move, 2 right click, 3 left down, 4 left up, 5 double click
  int x = 0, y = 0;
  int receiver_width = 0, receiver_height = 0;
};

struct RemoteKeyEvent {
  int unused = 0;
  int code = 0;  // one UTF-16 code unit
};

struct RemoteInputEvent {
  enum class Kind { kNone, kMouse, kKey };
  Kind kind = Kind::kNone;
  RemoteMouseEvent mouse;
  RemoteKeyEvent key;
};

// Reads a datagram's text the way the receiver writes it. The text ends at
// the first NUL byte or after kRemoteInputMaxDatagram bytes. It must begin
// with "PUT /miceEvent=" followed by five numbers, or with "PUT /keyEvent="
// followed by two, separated by ","; blanks may precede a number and anything
// after the last number needed is not looked at. A number is decimal with an
// optional sign and must fit a 32-bit int. Anything else gives Kind::kNone.
RemoteInputEvent ParseRemoteInput(std::string_view datagram);

// Where a receiver position lands on the desktop.
struct MappedPosition {
  int x = 0, y = 0;      // desktop coordinates, inside the primary output
  bool in_place = true;  // both mapped values are 0: the event acts where the pointer is
};

// X = width * x / receiver width and Y = height * y / receiver height of the
// primary output, in integers truncating toward zero; then kept inside the
// output and offset by its origin. Empty when the receiver size is not
// positive or the output is empty.
std::optional<MappedPosition> MapReceiverPosition(int x, int y, int receiver_width,
                                                  int receiver_height, const Rect& primary);

// Replays events on the desktop. Not thread-safe: the remote input thread
// owns it.
class RemoteInputHandler {
 public:
  // Both are called on the thread that calls Handle().
  struct Clock {
    std::function<int64_t()> now_ms;    // a monotonic clock; default steady_clock
    std::function<void(int)> sleep_ms;  // default: the thread sleeps
  };
  // How long and how far the left button's placement rule looks back.
  static constexpr int64_t kPlacementWindowMs = 333;
  static constexpr int kPlacementDistance = 30;
  static constexpr int kClickWaitMs = 50;

  RemoteInputHandler(InputInjector& injector, ScreenInfo& screen, Clock clock = {});

  // Carries out one event. Returns true when it acted on the desktop; false
  // for an event that is dropped (unknown type, receiver size not positive,
  // no screen, a character that cannot be typed).
  bool Handle(const RemoteInputEvent& event);

 private:
  bool HandleMouse(const RemoteMouseEvent& m);
  bool HandleKey(const RemoteKeyEvent& k);
  bool PlaceIfNeeded(const MappedPosition& p);  // left button down, type 3
  void Wait(int ms);

  InputInjector& injector_;
  ScreenInfo& screen_;
  Clock clock_;
  // Last placement of a left button down: position and time.
  int last_x_ = -1, last_y_ = -1;
  std::optional<int64_t> last_time_ms_;
  // A high surrogate waiting for its low half.
  char16_t pending_high_ = 0;
};

}  // namespace kv
