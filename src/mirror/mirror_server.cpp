#include "mirror/mirror_server.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "mirror/frame_pacer.h"
#include "mirror/stream_writer.h"
#include "platform/process.h"
#include "platform/socket_util.h"
#include "core/log.h"

namespace kv {
namespace {

constexpr char kMessageBoxCaption[] = "KorvelPcSender";
constexpr int kFlvViewWidth = 1280;
constexpr int kFlvViewHeight = 720;

void SetConnectionOptions(int fd, int send_buffer, int timeout_ms) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool UnpacedByEnvironment() {
  const char* v = std::getenv("KV_MIRROR_UNPACED");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

MirrorServer::MirrorServer(ProgramState& state, MainWindowSink& sink, const StringTable& strings,
                           ScreenInfo& screen, VideoPipeline& pipeline, AudioSource* audio,
                           Options options)
    : state_(state),
      sink_(sink),
      strings_(strings),
      screen_(screen),
      pipeline_(pipeline),
      audio_(audio),
      options_(options),
      sid_random_(static_cast<unsigned>(MirrorClockMs()) ^ static_cast<unsigned>(getpid())) {}

MirrorServer::~MirrorServer() {
  Stop();
}

void MirrorServer::Start() {
  if (server_thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = false;
    listening_port_ = 0;
  }
  result_ = 0;
  server_thread_ = std::thread([this] { Run(); });
}

void MirrorServer::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  {
    // Blocked sends and receives of running sessions return at once.
    std::lock_guard<std::mutex> g(state_.registry_lock);
    for (auto& [sid, s] : registry_) {
      if (s->video_fd >= 0) ::shutdown(s->video_fd, SHUT_RDWR);
      for (int fd : s->audio_fds) ::shutdown(fd, SHUT_RDWR);
    }
  }
  if (server_thread_.joinable()) server_thread_.join();
  ReapSessionThreads(true);
}

int MirrorServer::WaitListening(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return listening_port_ != 0; });
  return listening_port_;
}

bool MirrorServer::IsStreamClient(in_addr peer) const {
  std::lock_guard<std::mutex> g(state_.registry_lock);
  for (const auto& [sid, s] : registry_) {
    if (s->video_socket.load() >= 0 && s->video_peer.s_addr == peer.s_addr) return true;
    if (s->audio_socket.load() >= 0 && s->audio_peer.s_addr == peer.s_addr) return true;
  }
  return false;
}

int MirrorServer::SessionThreadCount() {
  std::lock_guard<std::mutex> g(threads_mu_);
  return static_cast<int>(session_threads_.size());
}

std::string MirrorServer::DefaultSid() {
  std::uniform_int_distribution<int> d(0, 32767);
  char sid[32];
  std::snprintf(sid, sizeof sid, "%08x-%08x%08x", d(sid_random_), d(sid_random_), d(sid_random_));
  return sid;
}

bool MirrorServer::BindWithRetries(int* fd_out) {
  int port = options_.port;
  UniqueFd listener = BindTcp(port);
  while (!listener.valid() && !state_.exiting()) {
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait_for(g, std::chrono::milliseconds(options_.bind_retry_ms),
                   [this] { return stop_.load(); });
    }
    if (stop_) return false;
    ++port;
    if (port > options_.port + options_.port_count - 1) {
      KV_LOG(0, "mirror server: ports %d-%d are taken\n", options_.port, port - 1);
      sink_.ShowMessageBox(kMessageBoxCaption, strings_.Get("IDS_MSGBINDFIALURE"));
      return false;
    }
    listener = BindTcp(port);
  }
  if (!listener.valid()) return false;
  *fd_out = listener.release();
  return true;
}

void MirrorServer::Run() {
  int raw = -1;
  if (!BindWithRetries(&raw) || ::listen(raw, 5) != 0) {
    if (raw >= 0) ::close(raw);
    result_ = -1;
    std::lock_guard<std::mutex> g(mu_);
    listening_port_ = -1;
    cv_.notify_all();
    return;
  }
  UniqueFd listener(raw);
  const int port = BoundPort(listener.get());
  state_.mirror_port = port;
  {
    std::lock_guard<std::mutex> g(mu_);
    listening_port_ = port;
  }
  cv_.notify_all();
  KV_LOG(0, "mirror server listens on port %d\n", port);

  while (!Stopping()) {
    ReapSessionThreads(false);
    if (!PollReadable(listener.get(), 100)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    state_.mirror_client = 1;
    SetConnectionOptions(fd, options_.send_buffer, options_.io_timeout_ms);
    HandleConnection(fd, peer.sin_addr);
  }
  result_ = 0;
}

void MirrorServer::HandleConnection(int fd, in_addr peer) {
  UniqueFd conn(fd);
  const std::string default_sid = DefaultSid();

  char buffer[kMirrorRequestMax + 1] = {};
  ssize_t n = 0;
  if (WaitReadable(conn.get(), options_.io_timeout_ms, [this] { return Stopping(); })) {
    n = ::recv(conn.get(), buffer, kMirrorRequestMax, 0);
  }
  MirrorRequest request = ClassifyMirrorRequest(
      std::string_view(buffer, n > 0 ? static_cast<size_t>(n) : 0), default_sid);
  if (n < 1) request.request_class = kMirrorNotServed;
  // The stream format is fixed here, once: the session writes through it.
  std::unique_ptr<StreamWriter> writer =
      MakeStreamWriter(static_cast<MirrorRequestClass>(request.request_class));

  switch (request.request_class) {
    case kMirrorPlayer:
      if (request.descriptor_fields >= 3) view_width_ = request.view_width;
      if (request.descriptor_fields >= 4) view_height_ = request.view_height;
      multipart_ = 1;
      if (WriteMirrorResponseHeader(MirrorResponse::kMultipart, conn.get()) < 0 || request.head) {
        return;
      }
      if (writer->WritePreamble(conn.get(), view_width_.load(), view_height_.load(), 0) < 0) return;
      break;
    case kMirrorFlv:
    case kMirrorFlvRange:
      multipart_ = 0;
      view_width_ = kFlvViewWidth;
      view_height_ = kFlvViewHeight;
      if (WriteMirrorResponseHeader(request.request_class == kMirrorFlv ? MirrorResponse::kFlv200
                                                                        : MirrorResponse::kFlv206,
                                    conn.get()) < 0 ||
          request.head) {
        return;
      }
      {
        // The metadata describes the pictures the session will send: the
        // size it will choose for this view and the setting's rate.
        const Rect screen = screen_.PrimaryRect();
        const int setting = state_.settings.encode_setting.load();
        int sample_rate = state_.audio_sample_rate.load();
        const EncodeSize size = ChooseEncodeSize(screen.width, screen.height, kFlvViewWidth,
                                                 kFlvViewHeight, setting, &sample_rate);
        if (writer->WritePreamble(conn.get(), size.width, size.height,
                                  FrameRateForSetting(setting)) < 0) {
          return;
        }
      }
      sink_.Send(WindowMessage::kTip, 0, strings_.Get("IDS_MIRRORPRO"));
      break;
    default:
      WriteMirrorResponseHeader(MirrorResponse::kNotFound, conn.get());
      return;
  }

  if (request.wanted == kWantVideo) {
    StartSession(conn.release(), peer, request, std::move(writer));
  } else if (request.wanted == kWantAudio && multipart_.load() == 1) {
    AttachAudio(conn.release(), peer, request.sid);
  }
}

void MirrorServer::StartSession(int fd, in_addr peer, const MirrorRequest& request,
                                std::unique_ptr<StreamWriter> writer) {
  const Rect screen = screen_.PrimaryRect();
  const int setting = state_.settings.encode_setting.load();
  int sample_rate = state_.audio_sample_rate.load();
  const EncodeSize size = ChooseEncodeSize(screen.width, screen.height, view_width_.load(),
                                           view_height_.load(), setting, &sample_rate);
  state_.audio_sample_rate = sample_rate;
  KV_LOG(0, "pc=%dx%d/view=%dx%d/dst=%dx%d\n", screen.width, screen.height, view_width_.load(),
         view_height_.load(), size.width, size.height);
  const int generation = ++state_.stream_generation;
  view_width_ = size.width;
  view_height_ = size.height;

  auto s = std::make_shared<MirrorSession>();
  s->play_state = &state_.play_state;
  s->sid = request.sid;
  s->generation = generation;
  s->encode_width = size.width;
  s->encode_height = size.height;
  s->writer = std::move(writer);
  s->audio_wanted = state_.settings.audio_enabled.load();
  s->sample_rate = sample_rate;
  s->host_name = ComputerName(256);
  s->video_fd = fd;
  s->video_socket = fd;
  s->video_peer = peer;

  auto thread = std::make_unique<SessionThread>();
  SessionThread* self = thread.get();
  {
    std::lock_guard<std::mutex> g(mu_);
    handoff_ = s.get();
  }
  try {
    std::lock_guard<std::mutex> g(threads_mu_);
    thread->thread = std::thread([this, s, self] { RunSession(s, self); });
    session_threads_.push_back(std::move(thread));
  } catch (const std::system_error& e) {
    KV_LOG(0, "mirror session thread not started: %s\n", e.what());
    ::close(fd);
    std::lock_guard<std::mutex> g(mu_);
    handoff_ = nullptr;
    return;
  }
  // The older session may be waiting for its next tick: let it see the new
  // generation now. Then wait until the new session is registered.
  std::unique_lock<std::mutex> g(mu_);
  cv_.notify_all();
  cv_.wait(g, [this] { return handoff_ == nullptr; });
}

void MirrorServer::AttachAudio(int fd, in_addr peer, const std::string& sid) {
  std::lock_guard<std::mutex> g(state_.registry_lock);
  auto it = registry_.find(sid);
  if (it == registry_.end() || it->second->video_fd < 0) {
    ::close(fd);
    return;
  }
  MirrorSession& s = *it->second;
  // A newer audio connection replaces the older one, which is shut down now
  // and closed with the session.
  const int old = s.audio_socket.exchange(-1);
  if (old >= 0) ::shutdown(old, SHUT_RDWR);
  s.audio_fds.push_back(fd);
  s.audio_peer = peer;
  s.audio_socket = fd;
  KV_LOG(0, "audio connection attached to session %s\n", sid.c_str());
}

bool MirrorServer::SessionShouldRun(const MirrorSession& s) const {
  return s.alive.load() != 0 && s.encoder_ready.load() != 0 && !s.display_lost &&
         s.generation == state_.stream_generation.load() && !Stopping();
}

void MirrorServer::RunSession(std::shared_ptr<MirrorSession> s, SessionThread* self) {
  const int fps = FrameRateForSetting(state_.settings.encode_setting.load());
  const bool paced = !UnpacedByEnvironment();
  s->last_report_clock = MirrorClockMs();
  {
    std::lock_guard<std::mutex> g(state_.registry_lock);
    registry_[s->sid] = s;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    handoff_ = nullptr;
  }
  cv_.notify_all();

  s->pipeline = pipeline_.NewSession(s->encode_width, s->encode_height);
  if (!s->pipeline) s->encoder_ready = 0;
  if (s->pipeline) OpenSessionAudio(*s, audio_, sink_);

  FramePacer pacer(fps, FramePacer::Clock::now());
  while (SessionShouldRun(*s)) {
    if (paced) {
      std::unique_lock<std::mutex> g(mu_);
      if (cv_.wait_until(g, pacer.next(), [&] { return !SessionShouldRun(*s); })) break;
    }
    EncodedPacket packet;
    const int r = s->pipeline->Step(s->header_sent, &packet);
    s->capture_ms += s->pipeline->TakeCaptureMs();
    s->encode_ms += s->pipeline->TakeEncodeMs();
    if (r == VideoPipelineSession::kEncoderFailed) {
      s->encoder_ready = 0;
    } else if (r == VideoPipelineSession::kCaptureFailed) {
      KV_LOG(0, "mirror session %s: the display is gone\n", s->sid.c_str());
      s->display_lost = true;
    } else {
      SendEncodedPacket(*s, packet);
    }
    if (paced) pacer.StepEnded(FramePacer::Clock::now());
    ReportSessionStatistics(*s, MirrorClockMs());
  }
  TearDown(s);
  KV_LOG(0, "Capture Thread Exited already!\n");
  self->done = true;
}

void MirrorServer::TearDown(const std::shared_ptr<MirrorSession>& s) {
  std::lock_guard<std::mutex> g(state_.registry_lock);
  s->alive = 0;
  // Shut the connections down first: a sound capture blocked in a send on
  // the audio connection returns at once.
  if (s->video_fd >= 0) ::shutdown(s->video_fd, SHUT_RDWR);
  for (int fd : s->audio_fds) ::shutdown(fd, SHUT_RDWR);
  s->pipeline.reset();
  s->audio.reset();
  s->video_socket = -1;
  s->audio_socket = -1;
  if (s->video_fd >= 0) ::close(s->video_fd);
  s->video_fd = -1;
  for (int fd : s->audio_fds) ::close(fd);
  s->audio_fds.clear();
  // Erase the entry only if it is still this session's: a newer session
  // with the same SID has replaced it otherwise.
  if (!state_.exiting()) {
    auto it = registry_.find(s->sid);
    if (it != registry_.end() && it->second == s) registry_.erase(it);
  }
}

void MirrorServer::ReapSessionThreads(bool all) {
  std::list<std::unique_ptr<SessionThread>> finished;
  {
    std::lock_guard<std::mutex> g(threads_mu_);
    for (auto it = session_threads_.begin(); it != session_threads_.end();) {
      if (all || (*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = session_threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) {
    if (t->thread.joinable()) t->thread.join();
  }
}

}  // namespace kv
