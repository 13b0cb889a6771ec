/*
 * Finds the user's PulseAudio script or PipeWire drop-in path from environment values and writes
 * the cable there. PersistCable picks the path for the server kind. PersistPulse then creates or
 * appends to the script, while PersistPipeWire creates its own file; both report 1 written, 2
 * already present and 0 failed. New files are opened with O_EXCL, so an existing file is never
 * truncated, and an unreadable script or one over 1 MiB is left unchanged.
 */
#include "audio/cable_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "audio/audio_devices.h"

namespace kv {

namespace {

constexpr size_t kMaxScriptBytes = 1 << 20;  // a user's default.pa larger than this is left alone

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write that returns 0 or fails ends with false.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads a whole file of at most kMaxScriptBytes; false when it cannot.
bool ReadSmallFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read error marks failure but still leaves through the break below, so the file is closed.
    if (n < 0) ok = false;
    if (n <= 0) break;
    text->append(buf, static_cast<size_t>(n));
    // Exceeding kMaxScriptBytes fails the whole read; the partial text is not used.
    if (text->size() > kMaxScriptBytes) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// Creates `path` with `text`; never replaces an existing file.
bool CreateNewFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  // Parent folders are made first; one that already exists is not an error.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, text);
  ::close(fd);
  // A partial write leaves no half-written file behind.
  if (!ok) ::unlink(path.c_str());
  return ok;
}

int PersistPulse(const std::string& path) {
  const std::string line = PulseCableLine();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // Without its own script PulseAudio reads the system one, so the new file includes it before
    // the cable line.
    return CreateNewFile(path, ".include /etc/pulse/default.pa\n" + line) ? 1 : 0;
  }
  std::string text;
  if (!ReadSmallFile(path, &text)) return 0;
  // Any text containing sink_name=virtual_audio_cable counts as present, so a second run appends
  // nothing.
  if (text.find(std::string("sink_name=") + kCableSinkName) != std::string::npos) return 2;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return 0;
  // A newline goes first when the file lacks a final one, so the cable line starts its own line.
  const bool ok = WriteAll(fd, (text.empty() || text.back() == '\n' ? "" : "\n") + line);
  ::close(fd);
  return ok ? 1 : 0;
}

int PersistPipeWire(const std::string& path) {
  std::error_code ec;
  // Any existing file at that name counts as done, whatever it holds.
  if (std::filesystem::exists(path, ec)) return 2;
  return CreateNewFile(path, PipeWireCableConf()) ? 1 : 0;
}

}  // namespace

UserDirs UserDirs::FromEnvironment() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  return {get("HOME"), get("XDG_CONFIG_HOME"), get("PULSE_CONFIG_PATH"), get("XDG_STATE_HOME")};
}

std::string UserStateFolder(const UserDirs& dirs) {
  // Relative values are ignored; e.g. XDG_STATE_HOME="state" with HOME=/home/u gives
  // /home/u/.local/state/KorvelPcSender.
  if (!dirs.xdg_state_home.empty() && dirs.xdg_state_home[0] == '/') {
    return dirs.xdg_state_home + "/KorvelPcSender";
  }
  if (!dirs.home.empty() && dirs.home[0] == '/') return dirs.home + "/.local/state/KorvelPcSender";
  return {};
}

std::string UserConfigHome(const UserDirs& dirs) {
  if (!dirs.xdg_config_home.empty() && dirs.xdg_config_home[0] == '/') {
    return dirs.xdg_config_home;
  }
  if (!dirs.home.empty() && dirs.home[0] == '/') return dirs.home + "/.config";
  return {};
}

std::string PulseUserScript(const UserDirs& dirs) {
  if (!dirs.pulse_config_path.empty() && dirs.pulse_config_path[0] == '/') {
    return dirs.pulse_config_path + "/default.pa";
  }
  if (dirs.home.empty() || dirs.home[0] != '/') return {};
  const std::string legacy = dirs.home + "/.pulse/default.pa";
  std::error_code ec;
  // The legacy place is chosen only when its default.pa already exists.
  if (std::filesystem::exists(legacy, ec)) return legacy;
  return dirs.home + "/.config/pulse/default.pa";
}

std::string PulseCableLine() {
  return std::string("load-module module-null-sink sink_name=") + kCableSinkName +
         " sink_properties=device.description=\"Virtual\\ Audio\\ Cable\"\n";
}

std::string PipeWireCableConf() {
  return std::string(
             "# The virtual audio cable of KorvelPcSender: everything played into it\n"
             "# can be recorded from its monitor.\n"
             "context.objects = [\n"
             "  { factory = adapter\n"
             "    args = {\n"
             "      factory.name = support.null-audio-sink\n"
             "      node.name = \"") +
         kCableSinkName +
         "\"\n"
         "      node.description = \"Virtual Audio Cable\"\n"
         "      media.class = Audio/Sink\n"
         "      audio.position = [ FL FR ]\n"
         "      monitor.channel-volumes = true\n"
         "    }\n"
         "  }\n"
         "]\n";
}

int PersistCable(SoundServerKind kind, const UserDirs& dirs, std::string* path) {
  path->clear();
  if (kind == SoundServerKind::kPulseAudio) {
    *path = PulseUserScript(dirs);
    // With no usable home, nothing is written and path stays empty.
    return path->empty() ? 0 : PersistPulse(*path);
  }
  if (kind == SoundServerKind::kPipeWire) {
    const std::string config_home = UserConfigHome(dirs);
    if (config_home.empty()) return 0;
    *path = config_home + "/pipewire/pipewire.conf.d/korvel-virtual-audio-cable.conf";
    return PersistPipeWire(*path);
  }
  return 0;
}

}  // namespace kv
