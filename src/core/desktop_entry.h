// Desktop entries (freedesktop.org .desktop files) of the installation: the
// application menu entry and the autostart entry. The installation directory
// holds one template, "KorvelPcSender.desktop.in", whose @KV_EXEC@ and
// @KV_PATH@ are filled in here for the menu entry (by scripts/install) and
// for the autostart entry (by the tray command), so both say the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/install_layout.h"

namespace kv {

inline constexpr const char* kDesktopTemplate = "KorvelPcSender.desktop.in";
inline constexpr const char* kDesktopFileName = "KorvelPcSender.desktop";

// One argument of an Exec key, quoted by the desktop entry rules and escaped
// for a string value: always in double quotes; ", `, $ and \ get a backslash,
// the string escape doubles each backslash, and % becomes %%. Control
// characters cannot be expressed: nullopt.
std::optional<std::string> QuoteExecArgument(std::string_view arg);

// The template with the program file and its directory filled in; nullopt
// when the path cannot be written into a desktop entry (control characters).
std::optional<std::string> RenderDesktopEntry(std::string_view template_text,
                                              const std::string& program_dir,
                                              const std::string& program_file);

// $XDG_CONFIG_HOME/autostart/KorvelPcSender.desktop (default
// $HOME/.config/...); empty without either variable.
std::string AutostartEntryPath(const EnvReader& env);

// The autostart entry: present and not disabled by "Hidden=true".
bool AutostartEnabled(const std::string& entry_path);

// Switches the autostart entry on (writes the rendered template, atomically
// through a temporary file) or off (removes the file). Returns an error text
// (English, for the log) or empty on success.
std::string SetAutostart(bool on, const std::string& entry_path, const std::string& program_dir,
                         const std::string& program_file);

}  // namespace kv
