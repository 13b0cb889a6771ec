#pragma once

namespace kv {
// Runs the sender program: single instance, hidden main window, tray icon,
// workers; returns the process exit code.
int RunSenderApp(int argc, char** argv);
}  // namespace kv
