/*
 * Receives game frames from another process through named events and shared memory. Attach opens
 * the per-target events and asks the publisher to restart. After the ready event, GetFrame maps
 * the description and the texture memory once. From then on it copies the newest of two buffers
 * while holding that buffer's semaphore. Detach closes everything and removes the names, and one
 * mutex serializes all of these calls.
 */
#include "mirror/dx_hook_capture.h"

#include <cstring>
#include <utility>

#include "core/log.h"

namespace kv {

namespace cl = capture_link;

namespace {
// Larger frames than this are refused as corrupt descriptions.
constexpr uint32_t kMaxSide = 16384;
}  // namespace

DxHookCapture::DxHookCapture(cl::Names names) : names_(std::move(names)) {}

DxHookCapture::~DxHookCapture() {
  Detach(true);
}

bool DxHookCapture::Attach(int id, const std::string& exe_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A different target replaces the current one and is told to end capture; if the same target is
  // already attached, it is left as is.
  if (events_open_ && id_ != id) DetachLocked(true);
  if (events_open_) return true;
  if (id <= 0) return false;
  exe_name_ = exe_name;
  id_ = id;
  keep_alive_ = NamedEvent::OpenOrCreate(names_.KeepAlive(id));
  restart_ = NamedEvent::OpenOrCreate(names_.RestartCapture(id));
  end_ = NamedEvent::OpenOrCreate(names_.EndCapture(id));
  ready_ = NamedEvent::OpenOrCreate(names_.CaptureReady(id));
  app_exit_ = NamedEvent::OpenOrCreate(names_.AppExit(id));
  if (!keep_alive_.valid() || !restart_.valid() || !end_.valid() || !ready_.valid() ||
      !app_exit_.valid()) {
    DetachLocked(true);
    return false;
  }
  // The publisher may already run (this target was attached before): a
  // CaptureReady of that earlier round means nothing now.
  ready_.Reset();
  end_.Reset();
  restart_.Reset();
  // Restart is cleared and then raised, which requests a fresh start for this round.
  restart_.Set();
  events_open_ = true;
  return true;
}

const uint8_t* DxHookCapture::GetFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!events_open_) return nullptr;
  // The target application is leaving, so it detaches without raising end capture.
  if (app_exit_.Test()) {
    DetachLocked(false);
    return nullptr;
  }
  if (!mapped_) {
    if (!ready_seen_) {
      if (!ready_.Test()) return nullptr;
      ready_seen_ = true;
    }
    if (!MapMemory()) return nullptr;
  }
  const uint32_t newest = cl::Load32(texture_.data() + cl::kNewestBuffer);
  // Only buffer indices 0 and 1 exist; any other value gives no frame on this call.
  if (newest > 1) return nullptr;
  int use = static_cast<int>(newest);
  // If the newest buffer is held, the other one is tried; when both are held, there is no frame on
  // this call.
  if (!texture_mutex_[use].TryWait()) {
    use = 1 - use;
    if (!texture_mutex_[use].TryWait()) return nullptr;
  }
  const size_t bytes = static_cast<size_t>(info_.frame_height) * info_.row_pitch;
  std::memcpy(copy_.data(), buffers_[use], bytes);
  texture_mutex_[use].Post();
  // The frame lives in copy_, which the next GetFrame overwrites and Detach frees.
  return copy_.data();
}

bool DxHookCapture::MapMemory() {
  bool ok = false;
  {
    // The description mapping is scoped so that it closes as soon as it is decoded.
    SharedMemory info = SharedMemory::Open(names_.InfoMemory(id_), cl::kInfoSize);
    if (info.valid()) {
      info_ = cl::DecodeInfo(info.data());
      ok = static_cast<uint64_t>(info_.display_width) * info_.display_height > cl::kMinDisplayArea;
    }
  }
  if (ok && info_.format != cl::kFormatBgra) {
    KV_LOG(0, "DxCapture: Unsupported format\n");
    ok = false;
  }
  // The description comes from another process: every size and offset is
  // checked against the mapping before a byte is copied.
  const uint64_t frame_bytes = static_cast<uint64_t>(info_.frame_height) * info_.row_pitch;
  // Requiring row_pitch == width * 4 makes each frame one contiguous block. With both sides at
  // most 16384, a frame is at most 16384 * 65536 bytes (1 GiB), and the 64-bit sum below cannot
  // wrap.
  ok = ok && info_.frame_width > 0 && info_.frame_height > 0 && info_.frame_width <= kMaxSide &&
       info_.frame_height <= kMaxSide && info_.row_pitch == info_.frame_width * 4 &&
       info_.texture_size >= cl::kHeaderSize;
  if (ok)
    texture_ = SharedMemory::Open(names_.TextureMemory(info_.texture_number), info_.texture_size);
  ok = ok && texture_.valid();
  if (ok) {
    for (int b = 0; b < 2 && ok; ++b) {
      const uint32_t off =
          cl::Load32(texture_.data() + (b ? cl::kBuffer1Offset : cl::kBuffer0Offset));
      // Each buffer offset must leave the header intact and fit a whole frame inside the texture
      // mapping.
      ok = off >= cl::kHeaderSize && off + frame_bytes <= info_.texture_size;
      if (ok) buffers_[b] = texture_.data() + off;
      // The buffer semaphores are named by buffer index only, not by target.
      texture_mutex_[b] = NamedSemaphore::OpenExisting(names_.TextureMutex(b));
      ok = ok && texture_mutex_[b].valid();
    }
  }
  if (!ok) {
    DetachLocked(true);
    return false;
  }
  copy_.assign(frame_bytes, 0);
  // The requested frame interval goes into the shared header once the mapping is complete.
  cl::Store32(texture_.data() + cl::kIntervalUs, cl::kRequestedIntervalUs);
  cl::Store32(texture_.data() + cl::kReserved, 0);
  mapped_ = true;
  KV_LOG(0, "DxCapture: %s (%d) %ux%u\n", exe_name_.c_str(), id_, info_.frame_width,
         info_.frame_height);
  return true;
}

void DxHookCapture::Detach(bool set_end_capture) {
  std::lock_guard<std::mutex> lock(mutex_);
  DetachLocked(set_end_capture);
}

void DxHookCapture::DetachLocked(bool set_end_capture) {
  buffers_[0] = buffers_[1] = nullptr;
  copy_ = {};
  texture_.Close();
  texture_mutex_[0].Close();
  texture_mutex_[1].Close();
  keep_alive_.Close();
  restart_.Close();
  // End capture is raised only when asked, and before its handle closes.
  if (set_end_capture && end_.valid()) end_.Set();
  end_.Close();
  ready_.Close();
  app_exit_.Close();
  // The sender removes every per-target name it knows of, so that nothing
  // stays behind a publisher that died; a publisher still running keeps its
  // open handles and mappings.
  if (id_ > 0) {
    UnlinkNamedSemaphore(names_.KeepAlive(id_));
    UnlinkNamedSemaphore(names_.RestartCapture(id_));
    UnlinkNamedSemaphore(names_.EndCapture(id_));
    UnlinkNamedSemaphore(names_.CaptureReady(id_));
    UnlinkNamedSemaphore(names_.AppExit(id_));
    UnlinkSharedMemory(names_.InfoMemory(id_));
    // info_ is cleared below, so the texture name is unlinked only when a description was decoded.
    if (info_.texture_size != 0) UnlinkSharedMemory(names_.TextureMemory(info_.texture_number));
  }
  // Setting id_ to -1 keeps a repeated Detach, such as the destructor's, from unlinking the names
  // again.
  events_open_ = mapped_ = ready_seen_ = false;
  id_ = -1;
  exe_name_.clear();
  info_ = {};
}

}  // namespace kv
