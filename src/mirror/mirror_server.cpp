#include "mirror/mirror_server.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "mediaserver/dlna_features.h"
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
      sid_random_(static_cast<unsigned>(MirrorClockMs()) ^ static_cast<unsigned>(getpid())),
      service_(
          "mirror server", ServiceOptions(options), [this] { return state_.exiting(); },
          [this](TcpServiceThread::Connection& c) { HandleConnection(c); },
          TcpServiceThread::Hooks{
              // The request head: up to its blank line, or as much as is read.
              [](std::string_view head) {
                return head.find("\r\n\r\n") != std::string_view::npos ||
                       head.size() >= static_cast<size_t>(kMirrorRequestMax);
              },
              // Every accepted connection marks that a client came.
              [this](const sockaddr_in&) { state_.mirror_client = 1; },
              [this](int port) {
                state_.mirror_port = port;
                KV_LOG(0, "mirror server listens on port %d\n", port);
              },
              [this](int first, int last) {
                KV_LOG(0, "mirror server: ports %d-%d are taken\n", first, last);
                sink_.ShowMessageBox(kMessageBoxCaption, strings_.Get("IDS_MSGBINDFIALURE"));
              }}) {}

TcpServiceThread::Options MirrorServer::ServiceOptions(const Options& options) {
  TcpServiceThread::Options o;
  o.port = options.port;
  o.port_count = options.port_count;
  o.bind_attempts = options.port_count;
  o.bind_retry_ms = options.bind_retry_ms;
  o.max_head_bytes = kMirrorRequestMax;
  // A request not complete by its deadline (or by the peer's end) is
  // classified as it stands: usually a 404.
  o.head_ends_with_peer = true;
  o.head_deadline_ms = std::min(options.io_timeout_ms, 5000);
  // One worker: requests are answered one after another, as the view size
  // and the session handoff expect.
  o.max_workers = 1;
  return o;
}

MirrorServer::~MirrorServer() {
  Stop();
}

void MirrorServer::Start() {
  stop_ = false;
  service_.Start();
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
  service_.Stop();
  ReapSessionThreads(true);
}

bool MirrorServer::IsStreamClient(in_addr peer) const {
  std::lock_guard<std::mutex> g(state_.registry_lock);
  for (const auto& [sid, s] : registry_) {
    if (s->video_socket.load() >= 0 && s->video_peer.s_addr == peer.s_addr) return true;
    if (s->audio_socket.load() >= 0 && s->audio_peer.s_addr == peer.s_addr) return true;
  }
  return false;
}

bool MirrorServer::IsAgreed(in_addr peer) const {
  if (options_.consent != nullptr) return options_.consent->IsAgreed(peer);
  return (ntohl(peer.s_addr) >> 24) == 127;
}

bool MirrorServer::MayWatch(in_addr peer) {
  if (options_.consent == nullptr) return IsAgreed(peer);
  return options_.consent->Decide(peer, [this] { return Stopping(); });
}

bool MirrorServer::IsRemoteControlPeer(in_addr peer) const {
  {
    std::lock_guard<std::mutex> g(state_.registry_lock);
    const int current = state_.stream_generation.load();
    bool found = false;
    for (const auto& [sid, s] : registry_) {
      if (s->generation != current) continue;
      found = s->player && s->alive.load() != 0 && s->video_socket.load() >= 0 &&
              s->video_peer.s_addr == peer.s_addr;
      break;
    }
    if (!found) return false;
  }
  return IsAgreed(peer);
}

int MirrorServer::SessionThreadCount() {
  ReapSessionThreads(false);
  std::lock_guard<std::mutex> g(threads_mu_);
  return static_cast<int>(session_threads_.size());
}

std::string MirrorServer::DefaultSid() {
  std::uniform_int_distribution<int> d(0, 32767);
  char sid[32];
  std::snprintf(sid, sizeof sid, "%08x-%08x%08x", d(sid_random_), d(sid_random_), d(sid_random_));
  return sid;
}

void MirrorServer::HandleConnection(TcpServiceThread::Connection& c) {
  ReapSessionThreads(false);
  if (Stopping()) return;
  const in_addr peer = c.peer;
  SetConnectionOptions(c.fd.get(), options_.send_buffer, options_.io_timeout_ms);
  const UniqueFd& conn = c.fd;
  const std::string default_sid = DefaultSid();
  MirrorRequest request = ClassifyMirrorRequest(c.head, default_sid);
  if (c.head.empty()) request.request_class = kMirrorNotServed;
  // The stream format is fixed here, once: the session writes through it.
  std::unique_ptr<StreamWriter> writer =
      MakeStreamWriter(static_cast<MirrorRequestClass>(request.request_class));

  // A host the user did not agree to gets 403 before anything changes: the
  // view size, the multipart flag and the running session stay as they are.
  if (request.request_class != kMirrorNotServed && !MayWatch(peer)) {
    KV_LOG(0, "mirror request from %s refused\n", Ipv4Text(peer).c_str());
    WriteMirrorResponseHeader(MirrorResponse::kForbidden, conn.get());
    return;
  }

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
    case kMirrorTs: {
      multipart_ = 0;
      view_width_ = kFlvViewWidth;
      view_height_ = kFlvViewHeight;
      const bool ts = request.request_class == kMirrorTs;
      std::string features;
      if (request.wants_features) {
        features = ts ? dlna_features::FourthField(
                            dlna_features::Delivery::kLive,
                            dlna_features::Profile{dlna_features::kLiveTsProfile,
                                                   dlna_features::kLiveTsMime})
                      : dlna_features::FourthField(dlna_features::Delivery::kLive, std::nullopt);
      }
      if (WriteMirrorResponseHeader(MirrorResponseFor(request.request_class), conn.get(),
                                    features) < 0 ||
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
    }
    default:
      WriteMirrorResponseHeader(MirrorResponse::kNotFound, conn.get());
      return;
  }

  if (request.wanted == kWantVideo) {
    StartSession(service_.Detach(c).release(), peer, request, std::move(writer));
  } else if (request.wanted == kWantAudio && multipart_.load() == 1) {
    AttachAudio(service_.Detach(c).release(), peer, request.sid);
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
  s->player = request.request_class == kMirrorPlayer;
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
  if (it == registry_.end() || it->second->video_fd < 0 || it->second->alive.load() == 0) {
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
  // The stream ended without a newer session taking over: what the renderer
  // showed is gone, so the mirroring stream no longer plays (remote input
  // stops with it). A newer push or Play sets the state again.
  if (s->generation == state_.stream_generation.load() && state_.media_push.load() == 0) {
    int playing = static_cast<int>(PlayState::kPlaying);
    state_.play_state.compare_exchange_strong(playing, static_cast<int>(PlayState::kIdle));
  }
  KV_LOG(0, "Capture Thread Exited already!\n");
  self->done = true;
}

void MirrorServer::TearDown(const std::shared_ptr<MirrorSession>& s) {
  std::unique_ptr<AudioCapture> audio;
  {
    std::lock_guard<std::mutex> g(state_.registry_lock);
    s->alive = 0;
    // Shut the connections down first: a sound capture blocked in a send on
    // the audio connection returns at once.
    if (s->video_fd >= 0) ::shutdown(s->video_fd, SHUT_RDWR);
    for (int fd : s->audio_fds) ::shutdown(fd, SHUT_RDWR);
    audio = std::move(s->audio);
  }
  // Ending the sound capture gives the user's sound devices back, which waits
  // for the sound server: never with the registry lock held, which every new
  // mirror connection needs. The descriptors stay open until the capture's
  // thread has ended, so it cannot send on a number that was reused.
  audio.reset();
  std::lock_guard<std::mutex> g(state_.registry_lock);
  s->pipeline.reset();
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
