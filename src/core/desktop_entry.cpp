/*
 * Fills the installation's desktop-entry template with the program path and writes or removes the
 * per-user autostart copy of it. QuoteExecArgument escapes one argument in two passes, and
 * RenderDesktopEntry puts that result and the escaped directory into the template's two markers.
 * AutostartEntryPath picks the file's location from the environment, and AutostartEnabled reads it
 * back. SetAutostart ties these together: it reads the template from the program directory and
 * replaces the entry through a ".tmp" file and a rename.
 */
#include "core/desktop_entry.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kv {
namespace {

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void ReplaceAll(std::string& s, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains the marker
  // is not expanded again and the loop always ends.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string WithSlash(std::string dir) {
  // An empty directory stays empty, so the rendered path is then just the program file name.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

// Worked example: a"b% becomes a\"b% after the quoting pass, then "a\\"b%%" after the string
// escape, where the backslash is doubled and % becomes %%.
std::optional<std::string> QuoteExecArgument(std::string_view arg) {
  if (HasControl(arg)) return std::nullopt;
  std::string quoted;  // the quoting rule
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string out = "\"";  // then the string escape and the field codes
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> RenderDesktopEntry(std::string_view template_text,
                                              const std::string& program_dir,
                                              const std::string& program_file) {
  std::string dir = WithSlash(program_dir);
  std::optional<std::string> exec = QuoteExecArgument(dir + program_file);
  // Any control character in the directory or the file name makes the whole entry unrenderable,
  // never a partly escaped one.
  if (!exec || HasControl(dir)) return std::nullopt;
  std::string path;  // a plain string value: only the backslash is escaped
  for (char c : dir) {
    if (c == '\\') path += '\\';
    path += c;
  }
  std::string out(template_text);
  ReplaceAll(out, "@KV_EXEC@", *exec);
  ReplaceAll(out, "@KV_PATH@", path);
  return out;
}

std::string AutostartEntryPath(const EnvReader& env) {
  const char* config = env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is skipped and HOME is used instead; without either the empty
  // result makes SetAutostart report an error and AutostartEnabled return false.
  if (config && config[0] == '/') return WithSlash(config) + "autostart/" + kDesktopFileName;
  const char* home = env("HOME");
  if (home && home[0] == '/') return WithSlash(home) + ".config/autostart/" + kDesktopFileName;
  return {};
}

bool AutostartEnabled(const std::string& entry_path) {
  if (entry_path.empty()) return false;
  std::ifstream in(entry_path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Only this exact line disables the entry; any other readable file counts as enabled.
    if (line == "Hidden=true") return false;
  }
  return true;
}

std::string SetAutostart(bool on, const std::string& entry_path, const std::string& program_dir,
                         const std::string& program_file) {
  if (entry_path.empty()) return "no configuration directory (HOME is not set)";
  std::error_code ec;
  if (!on) {
    // A missing file is not an error for std::filesystem::remove, so switching off twice succeeds.
    std::filesystem::remove(entry_path, ec);
    return ec ? "cannot remove " + entry_path + ": " + ec.message() : std::string();
  }
  const std::string templ_path = WithSlash(program_dir) + kDesktopTemplate;
  std::ifstream in(templ_path, std::ios::binary);
  if (!in) return "cannot read " + templ_path;
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<std::string> entry = RenderDesktopEntry(text.str(), program_dir, program_file);
  if (!entry) return "the program path cannot be written into a desktop entry";
  // The error is not checked here; a folder that could not be made shows up as the failure to
  // write the temporary file.
  std::filesystem::create_directories(std::filesystem::path(entry_path).parent_path(), ec);
  const std::string tmp = entry_path + ".tmp";
  {
    // The inner block closes the stream before the rename, so the temporary file holds all of its
    // bytes when it takes the entry's name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *entry;
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(tmp, ec);
      return "cannot write " + tmp;
    }
  }
  // The rename replaces any existing entry in one step; on failure the temporary file is removed
  // and the old entry stays.
  std::filesystem::rename(tmp, entry_path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return "cannot write " + entry_path + ": " + ec.message();
  }
  return {};
}

}  // namespace kv
