/*
 * At start, moves each delivered "NAME.new" file over its installed counterpart in the
 * installation directory: first the shell component, then each name in kGameModeComponents.
 * ComponentDiffers compares MD5 sums and deletes a delivered file that is unreadable or identical,
 * so an unchanged update is dropped. When the installed file cannot be unlinked, the hooks show
 * the restart prompt and the delivered file waits for a later start. For the shell component, the
 * register command also runs.
 */
#include "update/component_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "update/md5.h"

namespace kv {
namespace {

// Uses lstat, so a dangling symlink still counts as present.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void ReplaceShell(const std::string& dir, const ComponentHooks& hooks) {
  const std::string installed = dir + kShellComponent;
  const std::string delivered = installed + kDeliveredSuffix;
  if (!Exists(delivered)) return;
  if (Exists(installed)) {
    if (!ComponentDiffers(installed, delivered)) return;
    // The menu entries are removed and the restart prompt shown only when the old file cannot be
    // deleted; the install call below then registers again.
    if (unlink(installed.c_str()) != 0) {
      if (hooks.run_register) hooks.run_register("remove");
      if (hooks.restart_prompt) hooks.restart_prompt();
    }
  }
  // Not while the installed file could not be deleted: the delivered file
  // then stays for the next start, and the old one is registered again.
  if (!Exists(installed)) std::rename(delivered.c_str(), installed.c_str());
  // Reached whenever the delivered file differed or nothing was installed, whether or not the
  // rename happened.
  if (hooks.run_register) hooks.run_register("install");
}

void ReplaceHelper(const std::string& dir, const char* name, const ComponentHooks& hooks) {
  const std::string installed = dir + name;
  const std::string delivered = installed + kDeliveredSuffix;
  if (!Exists(delivered)) return;
  // With nothing installed, the delivered file is moved in without any comparison.
  if (!Exists(installed)) {
    std::rename(delivered.c_str(), installed.c_str());
    return;
  }
  if (!ComponentDiffers(installed, delivered)) return;
  // Helpers have no registration step, so a failed unlink only shows the prompt.
  if (unlink(installed.c_str()) != 0 && hooks.restart_prompt) hooks.restart_prompt();
  if (!Exists(installed)) std::rename(delivered.c_str(), installed.c_str());
}

}  // namespace

int ComponentDiffers(const std::string& installed, const std::string& delivered) {
  const std::string old_md5 = FileMd5(installed);
  const std::string new_md5 = FileMd5(delivered);
  // An empty new digest (unreadable delivered file) and an equal digest both lead to deleting the
  // delivered file. An unreadable installed file gives an empty old digest, which SameMd5 never
  // matches, so it counts as differing.
  if (!new_md5.empty() && !SameMd5(old_md5, new_md5)) return 1;
  unlink(delivered.c_str());
  return 0;
}

void ReplaceDeliveredComponents(const std::string& dir, const ComponentHooks& hooks) {
  ReplaceShell(dir, hooks);
  for (const char* name : kGameModeComponents) ReplaceHelper(dir, name, hooks);
}

}  // namespace kv
