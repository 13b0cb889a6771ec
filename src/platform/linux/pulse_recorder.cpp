#include "platform/linux/pulse_recorder.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/linux/pulse_loop.h"

namespace kv {

namespace {

class PulseRecorder : public AudioRecorder {
 public:
  PulseRecorder(size_t block_bytes, int blocks)
      : block_bytes_(block_bytes), ring_(block_bytes * static_cast<size_t>(blocks)) {}

  ~PulseRecorder() override {
    if (stream_ != nullptr) {
      PulseLoop::Lock l(loop_);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // loop_ disconnects and joins its thread after this.
  }

  bool Open(const PulseOptions& o, const std::string& source, int rate, int channels) {
    if (!loop_.Connect(o.client_name, o.connect_timeout_ms)) return false;
    PulseLoop::Lock l(loop_);
    pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate),
                        static_cast<uint8_t>(channels)};
    if (!pa_sample_spec_valid(&spec)) return false;
    stream_ = pa_stream_new(loop_.context(), "Screen mirroring sound", &spec, nullptr);
    if (stream_ == nullptr) return false;
    // Both callbacks run on the loop's thread.
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* self) { static_cast<PulseRecorder*>(self)->OnState(); },
        this);
    pa_stream_set_read_callback(
        stream_,
        [](pa_stream*, size_t, void* self) { static_cast<PulseRecorder*>(self)->OnData(); }, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(ring_.size());
    attr.fragsize = static_cast<uint32_t>(block_bytes_);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &attr, flags) <
        0) {
      return false;
    }
    return loop_.WaitLocked(
               [this] {
                 const pa_stream_state_t s = pa_stream_get_state(stream_);
                 return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
               },
               o.operation_timeout_ms) &&
           pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  long ReadBlock(uint8_t* out, int timeout_ms) override {
    std::unique_lock<std::mutex> g(lock_);
    data_cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                      [this] { return used_ >= block_bytes_ || ended_; });
    if (used_ < block_bytes_) return ended_ ? -1 : 0;
    const size_t first = std::min(block_bytes_, ring_.size() - head_);
    std::memcpy(out, ring_.data() + head_, first);
    std::memcpy(out + first, ring_.data(), block_bytes_ - first);
    head_ = (head_ + block_bytes_) % ring_.size();
    used_ -= block_bytes_;
    return static_cast<long>(block_bytes_);
  }

  size_t block_bytes() const override { return block_bytes_; }
  uint64_t dropped_bytes() const override {
    std::lock_guard<std::mutex> g(lock_);
    return dropped_;
  }

 private:
  // Loop thread: the stream failed or ended, or the context went away.
  void OnState() {
    const pa_stream_state_t s = pa_stream_get_state(stream_);
    if (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED) {
      std::lock_guard<std::mutex> g(lock_);
      ended_ = true;
      data_cv_.notify_all();
    }
    loop_.Signal();
  }

  // Loop thread: moves what the server delivered into the ring.
  void OnData() {
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(stream_) > 0) {
      if (pa_stream_peek(stream_, &data, &n) < 0) break;
      if (n == 0) break;  // nothing more
      Append(static_cast<const uint8_t*>(data), n);
      pa_stream_drop(stream_);
    }
  }

  // A hole in the stream (data == nullptr) is recorded as silence.
  void Append(const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> g(lock_);
    const size_t room = ring_.size() - used_;
    const size_t take = std::min(room, n);
    dropped_ += n - take;
    size_t tail = (head_ + used_) % ring_.size();
    for (size_t done = 0; done < take;) {
      const size_t chunk = std::min(take - done, ring_.size() - tail);
      if (data != nullptr) {
        std::memcpy(ring_.data() + tail, data + done, chunk);
      } else {
        std::memset(ring_.data() + tail, 0, chunk);
      }
      done += chunk;
      tail = (tail + chunk) % ring_.size();
    }
    used_ += take;
    if (used_ >= block_bytes_) data_cv_.notify_all();
  }

  const size_t block_bytes_;
  PulseLoop loop_;
  pa_stream* stream_ = nullptr;

  mutable std::mutex lock_;  // guards the ring and the flags below
  std::condition_variable data_cv_;
  std::vector<uint8_t> ring_;
  size_t head_ = 0;
  size_t used_ = 0;
  uint64_t dropped_ = 0;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<AudioRecorder> OpenPulseRecorder(const PulseOptions& options,
                                                 const std::string& source, int rate, int channels,
                                                 size_t block_bytes, int blocks) {
  if (rate <= 0 || channels <= 0 || block_bytes == 0 || blocks <= 0 || block_bytes > (1 << 20) ||
      blocks > 64) {
    return nullptr;
  }
  auto r = std::make_unique<PulseRecorder>(block_bytes, blocks);
  if (!r->Open(options, source, rate, channels)) return nullptr;
  return r;
}

}  // namespace kv
