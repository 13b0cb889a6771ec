// The sound server through libpulse: works with PulseAudio and with
// PipeWire's pulse server.
#pragma once

#include <memory>
#include <string>

#include "platform/audio.h"

namespace kv {

struct PulseOptions {
  std::string client_name = "KorvelPcSender";
  int connect_timeout_ms = 2000;    // connecting to the server
  int operation_timeout_ms = 2000;  // each request once connected
};

// Connects on first use and again after the server went away; calls from
// several threads are serialised.
std::unique_ptr<SoundServer> MakePulseSoundServer(PulseOptions options = {});

}  // namespace kv
