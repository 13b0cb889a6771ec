// Whether this installation may update itself.
#pragma once

#include <string>

namespace kv {

// The one switch for self-update (the update checker and the updater both
// ask it). Today: the installation directory must be writable by the user,
// since the package is downloaded and unpacked there.
bool SelfUpdateAllowed(const std::string& program_dir);

}  // namespace kv
