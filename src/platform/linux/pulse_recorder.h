// Recording through libpulse: one record stream on a connection of its own.
#pragma once

#include <memory>
#include <string>

#include "platform/audio.h"
#include "platform/linux/pulse_sound_server.h"

namespace kv {

// Records from the source named `source` (the default recording device when
// empty). The stream is not moved elsewhere when that source goes away: it
// ends, and ReadBlock reports -1.
std::unique_ptr<AudioRecorder> OpenPulseRecorder(const PulseOptions& options,
                                                 const std::string& source, int rate, int channels,
                                                 size_t block_bytes, int blocks);

}  // namespace kv
