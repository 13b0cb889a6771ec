// Making the virtual audio cable persistent in the user's sound server
// configuration. Only one file or one line is written, never anything else:
//  - PulseAudio reads the user's default.pa instead of the system's
//    /etc/pulse/default.pa when it exists: $PULSE_CONFIG_PATH/default.pa,
//    else ~/.pulse/default.pa, else ~/.config/pulse/default.pa (found by
//    $HOME; PulseAudio ignores $XDG_CONFIG_HOME here). Without one, the file
//    is created
//    with ".include /etc/pulse/default.pa" and the cable line; with one, the
//    cable line is appended unless it is there already.
//  - PipeWire merges every $XDG_CONFIG_HOME/pipewire/pipewire.conf.d/*.conf
//    (~/.config when unset) into its configuration: a file of our own there
//    adds the cable as a null audio sink.
#pragma once

#include <string>

#include "platform/audio.h"

namespace kv {

// Where the user's configuration lives.
struct UserDirs {
  std::string home;               // $HOME
  std::string xdg_config_home;    // $XDG_CONFIG_HOME
  std::string pulse_config_path;  // $PULSE_CONFIG_PATH
  std::string xdg_state_home;     // $XDG_STATE_HOME
  static UserDirs FromEnvironment();
};

// The directory of user configuration: $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config; empty when neither is usable.
std::string UserConfigHome(const UserDirs& dirs);
// The program's folder of user state: $XDG_STATE_HOME/KorvelPcSender when
// that is an absolute path, else $HOME/.local/state/KorvelPcSender; empty
// when neither is usable.
std::string UserStateFolder(const UserDirs& dirs);
// The user script PulseAudio reads at its start (see above); empty without
// a usable home.
std::string PulseUserScript(const UserDirs& dirs);

// The line that loads the cable in a PulseAudio script.
std::string PulseCableLine();
// The whole drop-in file for PipeWire.
std::string PipeWireCableConf();

// Writes the persistent cable for `kind` for the user of `dirs`; `path`
// gets the file written. Returns 1 when written, 2 when it was already
// there, 0 on failure or for a server kind that has no such file.
int PersistCable(SoundServerKind kind, const UserDirs& dirs, std::string* path);

}  // namespace kv
