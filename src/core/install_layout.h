// Where the program's own files live. A per-user installation (the build
// tree, scripts/install) keeps the log and "playlist.bin" beside the program
// and may download and replace its own files. A system-wide installation (the
// Debian package) has a program directory the user cannot write: its files go
// to $XDG_STATE_HOME/KorvelPcSender and downloads and self-update are off,
// since the package manager updates the program.
#pragma once

#include <functional>
#include <string>

namespace kv {

struct InstallLayout {
  std::string program_dir;  // with its trailing '/'
  bool system_install = false;
  // Where the log and "playlist.bin" go, with its trailing '/': program_dir,
  // or the state directory of a system-wide installation.
  std::string data_dir;
  // Downloads and self-update may run (never in a system-wide installation).
  bool updates_allowed() const { return !system_install; }
};

// The file the Debian package puts into its program directory.
inline constexpr const char* kSystemInstallMarker = "system-install";

// Reads an environment variable; nullptr when unset.
using EnvReader = std::function<const char*(const char*)>;

// Pure: the layout for a program directory that holds the marker or not and
// that the user can write or not. The state directory is
// $XDG_STATE_HOME/KorvelPcSender/ when that is an absolute path, otherwise
// $HOME/.local/state/KorvelPcSender/; without either it is empty (the log
// then goes nowhere rather than somewhere unexpected).
InstallLayout ResolveInstallLayout(std::string program_dir, bool has_marker, bool writable,
                                   const EnvReader& env);

// The layout of the running program: looks at the directory and the real
// environment, and creates the state directory (mode 0700) when needed.
// Called once at start-up on the main thread; the result is read-only.
InstallLayout DetectInstallLayout(const std::string& program_dir);

}  // namespace kv
