// Choosing Qt's platform before the application object exists.
#pragma once

namespace kv {

// Without any display Qt cannot start its X11 platform; the program still
// works, so it runs on the off-screen platform and says so on stderr.
void ChoosePlatformWithoutDisplay(const char* program);

}  // namespace kv
