/*
 * Decides where the program keeps its own files and whether it may update itself.
 * ResolveInstallLayout is the pure rule. DetectInstallLayout gathers its inputs, the marker file
 * and write access to the program directory, and creates the state directory when the rule chooses
 * it.
 */
#include "core/install_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kv {
namespace {

constexpr const char* kStateSubdir = "KorvelPcSender/";

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string StateDirectory(const EnvReader& env) {
  // XDG: a relative value is invalid and must be ignored.
  const char* state = env("XDG_STATE_HOME");
  // Example: with XDG_STATE_HOME unset and HOME=/home/a, the result is
  // /home/a/.local/state/KorvelPcSender/.
  if (state && state[0] == '/') return WithSlash(state) + kStateSubdir;
  const char* home = env("HOME");
  if (home && home[0] == '/') return WithSlash(home) + ".local/state/" + kStateSubdir;
  return {};
}

}  // namespace

InstallLayout ResolveInstallLayout(std::string program_dir, bool has_marker, bool writable,
                                   const EnvReader& env) {
  InstallLayout l;
  l.program_dir = WithSlash(std::move(program_dir));
  // Either sign alone is enough, so a read-only per-user copy also keeps its data in the state
  // directory.
  l.system_install = has_marker || !writable;
  l.data_dir = l.system_install ? StateDirectory(env) : l.program_dir;
  return l;
}

InstallLayout DetectInstallLayout(const std::string& program_dir) {
  // "./" is used only for the checks; the layout keeps the empty directory as given.
  const std::string dir = program_dir.empty() ? "./" : WithSlash(program_dir);
  std::error_code ec;
  const bool marker = std::filesystem::exists(dir + kSystemInstallMarker, ec);
  const bool writable = access(dir.c_str(), W_OK) == 0;
  InstallLayout l = ResolveInstallLayout(program_dir, marker, writable,
                                         [](const char* name) { return std::getenv(name); });
  if (l.system_install && !l.data_dir.empty()) {
    // Private to the user when we make it; an existing one is left as it is.
    if (std::filesystem::create_directories(l.data_dir, ec)) chmod(l.data_dir.c_str(), 0700);
  }
  return l;
}

}  // namespace kv
