// Replacement of component files at start: files that other processes load
// or run while the sender runs (the file-manager integration and the Game
// Mode helper) arrive in an update as "NAME.new" and are moved into place by
// the next start, before anything else of the program runs, and only when
// they really differ (MD5) from the installed file.
#pragma once

#include <functional>
#include <string>

namespace kv {

// The file-manager integration: the script the file manager runs, and the
// command that adds ("install") or takes away ("remove") its menu entries.
inline constexpr char kShellComponent[] = "KorvelShellPick";
inline constexpr char kShellRegisterCommand[] = "KorvelShellRegister";
// The Game Mode helper files.
inline constexpr const char* kGameModeComponents[] = {"KVDX_Helper"};
inline constexpr char kDeliveredSuffix[] = ".new";

struct ComponentHooks {
  // Runs KorvelShellRegister with "install" or "remove" (not waited for).
  std::function<void(const std::string& verb)> run_register;
  // The restart prompt, shown modally.
  std::function<void()> restart_prompt;
};

// 1 when the delivered file can be read and its MD5 differs from the
// installed one's; otherwise the delivered file is deleted and 0.
int ComponentDiffers(const std::string& installed, const std::string& delivered);

// Both replacements, in order: the file-manager integration, then the Game
// Mode helper files. `dir` is the installation directory with its '/'.
void ReplaceDeliveredComponents(const std::string& dir, const ComponentHooks& hooks);

}  // namespace kv
