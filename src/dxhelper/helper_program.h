// KVDX_Helper: started by the sender in Game Mode as "<pid> 1 <window>".
// It checks that the target has a top-level window and that the display
// offers XComposite, starts the publisher (a process of its own, in a new
// session) and exits 0; without a window or XComposite it exits -1, and the
// sender marks the process as failed.
#pragma once

namespace kv {

int RunCaptureHelperProgram(int argc, char** argv);

}  // namespace kv
