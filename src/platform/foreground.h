// The foreground program: the process that owns the active top-level window.
#pragma once

#include <cstdint>

namespace kv {

struct ForegroundWindow {
  int pid = 0;          // 0: unknown or none
  uint32_t window = 0;  // the active window's id; 0: none
};

class ForegroundSource {
 public:
  virtual ~ForegroundSource() = default;
  // The active window and its process; both 0 when there is none or the
  // display cannot be reached (a later call tries again). Called from one
  // thread at a time.
  virtual ForegroundWindow Query() = 0;
};

}  // namespace kv
