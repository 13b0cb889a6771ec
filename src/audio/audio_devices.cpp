/*
 * Counts the captures that need the virtual audio cable. Under ProgramState::audio_device_lock, it
 * moves the sound server's default playback and recording devices onto the cable for the first
 * capture and back after the last. The user's defaults live in saved_playback_ and
 * saved_recording_, and a two-line key=value file mirrors them while the cable is the default.
 * Check reads that file, and ForceRelease then restores from it and deletes it. Every device query
 * goes through Enumerate.
 */
#include "audio/audio_devices.h"

#include <unistd.h>

#include <mutex>

#include "audio/cable_config.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/program_state.h"

namespace kv {

bool IsCableDescription(const std::string& description) {
  return description.find(kCableDescription) != std::string::npos;
}

bool IsCableEndpoint(const AudioEndpoint& e, const std::vector<AudioEndpoint>& sinks) {
  if (IsCableDescription(e.description)) return true;
  if (e.monitor_of.empty()) return false;
  for (const auto& s : sinks) {
    // The first sink with that name decides; a monitor of an unlisted sink is not a cable.
    if (s.name == e.monitor_of) return IsCableDescription(s.description);
  }
  return false;
}

namespace {

constexpr size_t kMaxDefaultsFile = 4096;
constexpr char kPlaybackKey[] = "playback=";
constexpr char kRecordingKey[] = "recording=";

// A device name as the file keeps it: one line, nothing that could start
// another.
bool FitsOneLine(const std::string& name) {
  return name.find_first_of("\r\n") == std::string::npos && name.size() < 1024;
}

}  // namespace

AudioDevices::AudioDevices(ProgramState& state, SoundServer* server,
                           std::string saved_defaults_file)
    : state_(state), server_(server), saved_defaults_file_(std::move(saved_defaults_file)) {}

void AudioDevices::SaveDefaultsFile() const {
  if (saved_defaults_file_.empty()) return;
  if (saved_playback_.empty() && saved_recording_.empty()) return;
  // A line break in a name would start another key line for the loader, so such names leave the
  // file unwritten.
  if (!FitsOneLine(saved_playback_) || !FitsOneLine(saved_recording_)) return;
  const size_t slash = saved_defaults_file_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    MakeDirectories(saved_defaults_file_.substr(0, slash));
  }
  const std::string text = std::string(kPlaybackKey) + saved_playback_ + "\n" + kRecordingKey +
                           saved_recording_ + "\n";
  // Written to a temporary file and renamed, so a crash leaves the old file or the whole new one.
  if (!WriteFileAtomically(saved_defaults_file_, text)) {
    KV_LOG(0, "Cannot keep the sound defaults in %s\n", saved_defaults_file_.c_str());
  }
}

void AudioDevices::LoadDefaultsFile() {
  if (saved_defaults_file_.empty()) return;
  std::optional<std::string> text = ReadSmallFile(saved_defaults_file_, kMaxDefaultsFile);
  if (!text) return;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    for (auto [key, target] : {std::pair{kPlaybackKey, &saved_playback_},
                               std::pair{kRecordingKey, &saved_recording_}}) {
      const std::string_view k(key);
      // A key fills only a still-empty value, so a name in memory wins over the file; e.g.
      // "playback=alsa_output.x" gives saved_playback_ "alsa_output.x".
      if (line.compare(0, k.size(), k) == 0 && target->empty()) *target = line.substr(k.size());
    }
  }
  KV_LOG(0, "Sound defaults of an earlier run found: playback %s, recording %s\n",
         saved_playback_.c_str(), saved_recording_.c_str());
}

void AudioDevices::RemoveDefaultsFile() const {
  if (!saved_defaults_file_.empty()) unlink(saved_defaults_file_.c_str());
}

AudioDevices::Listing AudioDevices::Enumerate(AudioFlow flow) {
  Listing l;
  if (server_ == nullptr) return l;
  // A failure leaves a shorter list: what came before it is still used.
  l.ok = server_->List(flow, &l.devices);
  if (flow == AudioFlow::kCapture) {
    server_->List(AudioFlow::kRender, &l.sinks);
  } else {
    // Render devices are the sinks themselves, so one listing serves both.
    l.sinks = l.devices;
  }
  return l;
}

bool AudioDevices::AnyCable(AudioFlow flow) {
  const Listing l = Enumerate(flow);
  for (const auto& e : l.devices) {
    if (IsCableEndpoint(e, l.sinks)) return true;
  }
  return false;
}

int AudioDevices::Check() {
  const bool recording = AnyCable(AudioFlow::kCapture);
  const bool playback = AnyCable(AudioFlow::kRender);
  KV_LOG(0, "VAC Check result is (%d, %d)\n", recording ? 1 : 0, playback ? 1 : 0);
  if (!recording && !playback) {
    RemoveDefaultsFile();  // no cable, so it cannot hold the defaults
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(state_.audio_device_lock);
    // With no capture running, the file fills the empty saved names so the ForceRelease below
    // restores them.
    if (use_count_ == 0) LoadDefaultsFile();
  }
  ForceRelease();
  return recording && playback ? 0 : 1;
}

void AudioDevices::Acquire() {
  std::lock_guard<std::mutex> g(state_.audio_device_lock);
  if (use_count_ < 0) return;
  // Only the step from 0 to 1 switches devices; a second capture just raises the count to 2.
  if (++use_count_ != 1) return;
  // The user's devices are on disk before the cable replaces them.
  SaveCurrent(AudioFlow::kCapture, &saved_recording_);
  SaveCurrent(AudioFlow::kRender, &saved_playback_);
  SaveDefaultsFile();
  SwitchToCable(AudioFlow::kCapture);
  SwitchToCable(AudioFlow::kRender);
}

void AudioDevices::Release() {
  std::lock_guard<std::mutex> g(state_.audio_device_lock);
  ReleaseLocked(false);
}

void AudioDevices::ForceRelease() {
  std::lock_guard<std::mutex> g(state_.audio_device_lock);
  ReleaseLocked(true);
}

int AudioDevices::use_count() const {
  std::lock_guard<std::mutex> g(state_.audio_device_lock);
  return use_count_;
}

void AudioDevices::ReleaseLocked(bool forced) {
  if (forced) {
    use_count_ = 0;
  } else {
    // A Release with no matching Acquire leaves the count at 0 and does nothing.
    if (use_count_ == 0) return;
    // Post-decrement: the devices go back only when the count was 1 and becomes 0.
    if (use_count_-- != 1) return;
  }
  PutBack(AudioFlow::kCapture, &saved_recording_);
  PutBack(AudioFlow::kRender, &saved_playback_);
  RemoveDefaultsFile();
}

void AudioDevices::SaveCurrent(AudioFlow flow, std::string* saved) {
  const Listing l = Enumerate(flow);
  std::string current;
  if (server_ != nullptr && server_->GetDefault(flow, &current)) {
    for (const auto& e : l.devices) {
      // A cable as current default is never saved, so a name already held, e.g. from the file,
      // stays.
      if (e.name == current && !IsCableEndpoint(e, l.sinks)) *saved = e.name;
    }
  }
}

void AudioDevices::SwitchToCable(AudioFlow flow) {
  const Listing l = Enumerate(flow);
  // Every cable in list order: the last one stays the default.
  for (const auto& e : l.devices) {
    if (IsCableEndpoint(e, l.sinks)) server_->SetDefault(flow, e.name);
  }
}

void AudioDevices::PutBack(AudioFlow flow, std::string* saved) {
  if (server_ == nullptr) return;
  if (!saved->empty()) {
    // A saved name is tried once and then forgotten, whether or not the server accepted it.
    if (!server_->SetDefault(flow, *saved)) {
      KV_LOG(0, "Cannot restore the default %s device %s\n",
             flow == AudioFlow::kRender ? "playback" : "recording", saved->c_str());
    }
    saved->clear();
    return;
  }
  const Listing l = Enumerate(flow);
  std::string current;
  if (!server_->GetDefault(flow, &current)) return;
  const AudioEndpoint* now = nullptr;
  for (const auto& e : l.devices) {
    if (e.name == current) now = &e;
  }
  // Without a saved name, the default changes only while it is still a cable; a user's own choice
  // is left alone.
  if (now == nullptr || !IsCableEndpoint(*now, l.sinks)) return;
  // The first device that is not a cable; for recording, a real input is
  // preferred over the monitor of a playback device.
  const AudioEndpoint* first = nullptr;
  const AudioEndpoint* first_input = nullptr;
  for (const auto& e : l.devices) {
    if (IsCableEndpoint(e, l.sinks)) continue;
    if (first == nullptr) first = &e;
    if (first_input == nullptr && e.monitor_of.empty()) first_input = &e;
  }
  // E.g. recording list [cable monitor, speakers monitor, microphone] picks the microphone;
  // without a real input it takes the speakers monitor.
  const AudioEndpoint* pick = first_input != nullptr ? first_input : first;
  if (pick != nullptr) server_->SetDefault(flow, pick->name);
}

int AudioDevices::InstallCable(const UserDirs& dirs) {
  if (server_ == nullptr) return 0;
  const SoundServerKind kind = server_->Kind();
  if (kind == SoundServerKind::kUnreachable) {
    KV_LOG(0, "Virtual Audio Cable not installed: no sound server\n");
    return 0;
  }
  // Loading and persisting are independent; only the load decides the result, and persistence is
  // just logged.
  const bool loaded = server_->LoadNullSink(kCableSinkName, kCableDescription);
  std::string path;
  const int persisted = PersistCable(kind, dirs, &path);
  KV_LOG(0, "Virtual Audio Cable install: loaded=%d, persistent=%d %s\n", loaded ? 1 : 0, persisted,
         path.c_str());
  return loaded ? 1 : 0;
}

}  // namespace kv
