#pragma once

namespace kv {
// Runs the updater KorvelPcUpdate: ends the sender of this user, unpacks
// the package named on the command line over the installation, deletes it
// and starts the new sender. Returns the exit code (0).
int RunUpdaterApp(int argc, char** argv);
}  // namespace kv
