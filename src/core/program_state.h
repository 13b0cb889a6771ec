// Program-wide shared state: the integers every part reads and writes, the
// user settings, and the five shared locks. One ProgramState is owned by the
// Program object and handed to the parts that need it, so tests can build as
// many as they like.
#pragma once

#include <atomic>
#include <mutex>

namespace kv {

enum class PlayState : int { kExiting = -1, kIdle = 0, kPlaying = 1 };
enum class TransportState : int { kStopped = 0, kPushIssued = 1, kPlaying = 2, kPaused = 3 };

struct UserSettings {
  std::atomic<int> encode_setting{1};  // 1 High Quality, 2 Standard, 3 High Speed
  std::atomic<int> audio_enabled{1};   // 1 on, 0 off
  std::atomic<int> capture_mode{1};    // 1 Graphic Mode, 2 Game Mode (written under capture lock)
};

struct ProgramState {
  std::atomic<int> play_state{0};       // PlayState; -1 ends every background loop
  std::atomic<int> transport_state{0};  // TransportState
  std::atomic<int> media_push{0};       // 1 a file or URL was pushed, 0 the mirroring stream
  std::atomic<int> mirror_client{0};    // set by every accepted mirror/media connection
  std::atomic<int> stream_generation{0};
  std::atomic<int> mirror_port{55550};
  std::atomic<int> audio_sample_rate{22050};
  UserSettings settings;

  // Lock order (a thread holding one may take only those to its right):
  //   registry_lock -> capture_lock -> conversion job lock (ConversionWorkers)
  //   push_lock -> renderer_list_lock
  //   audio_device_lock: a leaf; taken alone (it waits for the sound server)
  // The main (UI) thread takes capture_lock (encode setting and capture mode
  // commands), push_lock and renderer_list_lock (pushes, the tray menu). So
  // no thread may hold any of these locks while it sends to the main window
  // (MainWindowSink::Send waits for the main thread): release first, or Post.
  // No lock is held across a network send or receive either.
  std::mutex registry_lock;
  std::mutex capture_lock;
  std::mutex push_lock;
  std::mutex renderer_list_lock;
  std::mutex audio_device_lock;

  // The two states read as their enums.
  PlayState play() const { return static_cast<PlayState>(play_state.load()); }
  TransportState transport() const { return static_cast<TransportState>(transport_state.load()); }
  bool exiting() const { return play() == PlayState::kExiting; }
};

}  // namespace kv
