// The virtual audio cable as the recording path of the program's sound: the
// cable test, the start-up check, and switching the default playback and
// recording devices to the cable while sound is captured and back afterwards.
//
// The cable is a playback device (a null sink) whose description contains
// "Virtual Audio Cable"; everything played into it comes back out of its
// monitor, the recording device. The user's own defaults are saved on the
// first Acquire and put back by the Release that ends the last capture. They
// are also kept in a small file while the cable is the default, so that the
// start after a crash puts back exactly the user's devices.
#pragma once

#include <string>
#include <vector>

#include "audio/cable_config.h"
#include "platform/audio.h"

namespace kv {

struct ProgramState;

inline constexpr char kCableDescription[] = "Virtual Audio Cable";
// The sink this program installs when the user agrees.
inline constexpr char kCableSinkName[] = "virtual_audio_cable";

// True when a description names the cable (case-sensitive substring).
bool IsCableDescription(const std::string& description);
// True when a device is a cable: its description names the cable, or it is
// the monitor of a playback device in `sinks` that is a cable.
bool IsCableEndpoint(const AudioEndpoint& e, const std::vector<AudioEndpoint>& sinks);

class AudioDevices {
 public:
  // `server` may be null (no sound at all); every call then does nothing and
  // the check reports no cable. `saved_defaults_file`, when not empty, holds
  // the user's defaults while the cable replaces them (its folder is made
  // when needed).
  AudioDevices(ProgramState& state, SoundServer* server, std::string saved_defaults_file = {});
  AudioDevices(const AudioDevices&) = delete;
  AudioDevices& operator=(const AudioDevices&) = delete;

  // The start-up check: logs "VAC Check result is (recording, playback)";
  // -1 when neither side has a cable, else forces a release (repairs the
  // defaults a crashed run left on the cable, with the user's devices from
  // the saved-defaults file when there is one) and returns 0 when both sides
  // have one, 1 otherwise. Main thread.
  int Check();
  // Before opening capture: the first one makes the cable the default
  // playback and recording device, saving the user's defaults. Any thread.
  void Acquire();
  // After closing capture: the one that ends the last capture puts the
  // user's defaults back. Any thread.
  void Release();
  // Sets the use count to 0 and puts the defaults back. Used by Check and
  // at shutdown.
  void ForceRelease();

  // Loads the cable now and makes it persistent in the sound server
  // configuration of the user of `dirs` (see cable_config.h). Returns 1 when
  // the cable was loaded, 0 otherwise. Main thread (the install prompt).
  int InstallCable(const UserDirs& dirs);

  int use_count() const;
  SoundServer* server() const { return server_; }

 private:
  struct Listing {
    bool ok = false;
    std::vector<AudioEndpoint> devices;  // of the flow asked for
    std::vector<AudioEndpoint> sinks;    // for the monitor test of sources
  };
  Listing Enumerate(AudioFlow flow);
  bool AnyCable(AudioFlow flow);
  // Lock held by the callers.
  void SaveCurrent(AudioFlow flow, std::string* saved);
  void SwitchToCable(AudioFlow flow);
  void PutBack(AudioFlow flow, std::string* saved);
  void ReleaseLocked(bool forced);
  void SaveDefaultsFile() const;
  void LoadDefaultsFile();
  void RemoveDefaultsFile() const;

  ProgramState& state_;
  SoundServer* server_;
  const std::string saved_defaults_file_;
  // Guarded by ProgramState::audio_device_lock.
  int use_count_ = 0;
  std::string saved_recording_;
  std::string saved_playback_;
};

}  // namespace kv
