#include "platform/linux/pulse_sound_server.h"

#include <pulse/pulseaudio.h>

#include <mutex>

#include "platform/linux/pulse_loop.h"
#include "platform/linux/pulse_recorder.h"

namespace kv {

namespace {

struct ListResult {
  PulseLoop* loop;
  std::vector<AudioEndpoint>* out;
  bool done = false;
  bool failed = false;
};

// Runs on the loop's thread for each sink, then once with eol set.
void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* r) {
  auto* res = static_cast<ListResult*>(r);
  if (eol != 0) {
    res->done = true;
    res->failed = eol < 0;
    res->loop->Signal();
    return;
  }
  if (info == nullptr) return;
  res->out->push_back(
      {info->name ? info->name : "", info->description ? info->description : "", ""});
}

// Runs on the loop's thread for each source, then once with eol set.
void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* r) {
  auto* res = static_cast<ListResult*>(r);
  if (eol != 0) {
    res->done = true;
    res->failed = eol < 0;
    res->loop->Signal();
    return;
  }
  if (info == nullptr) return;
  res->out->push_back({info->name ? info->name : "", info->description ? info->description : "",
                       info->monitor_of_sink_name ? info->monitor_of_sink_name : ""});
}

struct ServerInfo {
  PulseLoop* loop;
  bool done = false;
  std::string default_sink, default_source, server_name;
};

struct Success {
  PulseLoop* loop;
  bool done = false;
  bool ok = false;
};

class PulseSoundServer : public SoundServer {
 public:
  explicit PulseSoundServer(PulseOptions o) : options_(std::move(o)) {}

  bool List(AudioFlow flow, std::vector<AudioEndpoint>* out) override {
    out->clear();
    std::lock_guard<std::mutex> g(lock_);
    if (!EnsureConnected()) return false;
    PulseLoop::Lock l(loop_);
    ListResult res{&loop_, out};
    pa_operation* op = flow == AudioFlow::kRender
                           ? pa_context_get_sink_info_list(loop_.context(), OnSinkInfo, &res)
                           : pa_context_get_source_info_list(loop_.context(), OnSourceInfo, &res);
    return loop_.WaitOperationLocked(op, options_.operation_timeout_ms) && res.done && !res.failed;
  }

  bool GetDefault(AudioFlow flow, std::string* name) override {
    ServerInfo info{&loop_};
    if (!QueryServer(&info)) return false;
    *name = flow == AudioFlow::kRender ? info.default_sink : info.default_source;
    return !name->empty();
  }

  bool SetDefault(AudioFlow flow, const std::string& name) override {
    std::lock_guard<std::mutex> g(lock_);
    if (!EnsureConnected()) return false;
    PulseLoop::Lock l(loop_);
    Success res{&loop_};
    pa_operation* op =
        flow == AudioFlow::kRender
            ? pa_context_set_default_sink(loop_.context(), name.c_str(), OnSuccess, &res)
            : pa_context_set_default_source(loop_.context(), name.c_str(), OnSuccess, &res);
    return loop_.WaitOperationLocked(op, options_.operation_timeout_ms) && res.done && res.ok;
  }

  bool LoadNullSink(const std::string& sink_name, const std::string& description) override {
    // The property value is quoted for the property list, and its spaces and
    // quotes escaped for the module argument parser.
    std::string escaped;
    for (char c : description) {
      if (c == ' ' || c == '\\' || c == '"' || c == '\'') escaped += '\\';
      escaped += c;
    }
    const std::string args =
        "sink_name=" + sink_name + " sink_properties=device.description=\"" + escaped + "\"";
    std::lock_guard<std::mutex> g(lock_);
    if (!EnsureConnected()) return false;
    PulseLoop::Lock l(loop_);
    struct Loaded {
      PulseLoop* loop;
      bool done = false;
      uint32_t index = PA_INVALID_INDEX;
    } res{&loop_};
    pa_operation* op = pa_context_load_module(
        loop_.context(), "module-null-sink", args.c_str(),
        // Runs on the loop's thread with the new module's index.
        [](pa_context*, uint32_t index, void* r) {
          auto* loaded = static_cast<Loaded*>(r);
          loaded->index = index;
          loaded->done = true;
          loaded->loop->Signal();
        },
        &res);
    return loop_.WaitOperationLocked(op, options_.operation_timeout_ms) && res.done &&
           res.index != PA_INVALID_INDEX;
  }

  SoundServerKind Kind() override {
    ServerInfo info{&loop_};
    if (!QueryServer(&info)) return SoundServerKind::kUnreachable;
    if (info.server_name.find("PipeWire") != std::string::npos) return SoundServerKind::kPipeWire;
    if (info.server_name == "pulseaudio") return SoundServerKind::kPulseAudio;
    return SoundServerKind::kOther;
  }

  std::unique_ptr<AudioRecorder> Record(int rate, int channels, size_t block_bytes,
                                        int blocks) override {
    // The default source is named explicitly: a stream-restore rule of the
    // server must not send this stream to another device.
    std::string source;
    if (!GetDefault(AudioFlow::kCapture, &source)) return nullptr;
    return OpenPulseRecorder(options_, source, rate, channels, block_bytes, blocks);
  }

 private:
  // Runs on the loop's thread.
  static void OnSuccess(pa_context*, int success, void* r) {
    auto* res = static_cast<Success*>(r);
    res->ok = success != 0;
    res->done = true;
    res->loop->Signal();
  }

  bool QueryServer(ServerInfo* info) {
    std::lock_guard<std::mutex> g(lock_);
    if (!EnsureConnected()) return false;
    PulseLoop::Lock l(loop_);
    pa_operation* op = pa_context_get_server_info(
        loop_.context(),
        // Runs on the loop's thread.
        [](pa_context*, const pa_server_info* i, void* r) {
          auto* res = static_cast<ServerInfo*>(r);
          if (i != nullptr) {
            res->default_sink = i->default_sink_name ? i->default_sink_name : "";
            res->default_source = i->default_source_name ? i->default_source_name : "";
            res->server_name = i->server_name ? i->server_name : "";
          }
          res->done = true;
          res->loop->Signal();
        },
        info);
    return loop_.WaitOperationLocked(op, options_.operation_timeout_ms) && info->done;
  }

  // Caller holds lock_. Connects when there is no ready connection.
  bool EnsureConnected() {
    if (loop_.connected()) return true;
    return loop_.Connect(options_.client_name, options_.connect_timeout_ms);
  }

  PulseOptions options_;
  std::mutex lock_;
  PulseLoop loop_;
};

}  // namespace

std::unique_ptr<SoundServer> MakePulseSoundServer(PulseOptions options) {
  return std::make_unique<PulseSoundServer>(std::move(options));
}

}  // namespace kv
