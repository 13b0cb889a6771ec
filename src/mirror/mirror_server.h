// The mirror server: a TCP listener on the mirror port (55550, up to 55555
// when taken) that hands out the live desktop as the resource
// "plimmirror-760ba1810b647cb0.flv": the player's multipart stream, or a live
// FLV stream for any other client (a live MPEG transport stream for the same
// name ending in ".ts"). Every accepted video request becomes a
// session with a thread of its own; a newer video session ends the older one.
//
// Threads: the listener (TcpServiceThread) binds, accepts and reads request
// heads; its one worker thread answers them (choice of the stream writer,
// response headers, the writer's preamble, session start, audio attach), one
// request at a time. Each video session runs on its own session thread (sound
// capture start, capture-encode-send steps, statistics, teardown).
// Messages to the main window: 1034 (tips) from the worker thread, 1038 (no
// sound capture) from a session thread, the bind-failure message box from the
// accept thread; all through MainWindowSink::Send/ShowMessageBox, which block
// until the main thread handled them. Stop() must therefore not be called on
// the thread that handles those messages while a message may be pending; at
// program exit the play state -1 ends every loop without Stop().
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "mirror/audio_source.h"
#include "mirror/mirror_request.h"
#include "mirror/mirror_session.h"
#include "mirror/stream_writer.h"
#include "mirror/video_pipeline.h"
#include "core/tcp_service_thread.h"
#include "mirror/viewer_consent.h"
#include "platform/screen.h"
#include "core/main_window_sink.h"
#include "core/program_state.h"
#include "core/string_table.h"

namespace kv {

class MirrorServer {
 public:
  struct Options {
    int port = 55550;           // first port tried; 0: a free port chosen by the system (tests)
    int port_count = 6;         // ports port .. port + port_count - 1 are tried
    int bind_retry_ms = 2000;   // wait between two binds
    int io_timeout_ms = 15000;  // receive and send time-out of every connection
    int send_buffer = 8192;     // SO_SNDBUF of every connection
    // Who may watch (and so control). Null: loopback clients only.
    ViewerConsent* consent = nullptr;
  };

  // `audio` may be null: sessions then report that sound capture failed.
  // The program passes the state's mirror_port as the first port; the bound
  // port is written back to state.mirror_port.
  MirrorServer(ProgramState& state, MainWindowSink& sink, const StringTable& strings,
               ScreenInfo& screen, VideoPipeline& pipeline, AudioSource* audio, Options options);
  ~MirrorServer();  // Stop()

  // Starts the listener. Returns at once; see WaitListening.
  void Start();
  // Ends the accept loop and every session (their connections are shut down),
  // closes the listener and joins all threads. Safe to call twice.
  void Stop();
  // Waits until the server listens (returns the port) or gave up (-1).
  int WaitListening(int timeout_ms) { return service_.WaitListening(timeout_ms); }
  // The listener's result: 0 after an orderly stop, -1 when no port could be
  // bound.
  int result() const { return service_.result(); }

  // True when the address is the peer of a connection that currently
  // receives the video or audio stream. Any thread.
  bool IsStreamClient(in_addr peer) const;
  // True when the address may control the desktop: it is the peer of the
  // current video session, which still streams and is the player's
  // (multipart) session, not a plain FLV read, and the user agreed to that
  // host. The remote input channel acts only on such datagrams. Any thread.
  bool IsRemoteControlPeer(in_addr peer) const;

  // The program-wide view size and multipart flag of the latest request.
  int view_width() const { return view_width_.load(); }
  int view_height() const { return view_height_.load(); }
  int multipart() const { return multipart_.load(); }
  // Session threads not yet joined (tests check that none are left behind).
  int SessionThreadCount();

 private:
  struct SessionThread {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  static TcpServiceThread::Options ServiceOptions(const Options& options);
  void HandleConnection(TcpServiceThread::Connection& c);  // worker thread
  void StartSession(int fd, in_addr peer, const MirrorRequest& request,
                    std::unique_ptr<StreamWriter> writer);
  void AttachAudio(int fd, in_addr peer, const std::string& sid);
  void RunSession(std::shared_ptr<MirrorSession> s, SessionThread* self);  // session thread
  void TearDown(const std::shared_ptr<MirrorSession>& s);
  void ReapSessionThreads(bool all);
  std::string DefaultSid();
  bool Stopping() const { return stop_.load() || state_.exiting(); }
  bool SessionShouldRun(const MirrorSession& s) const;
  bool MayWatch(in_addr peer);  // server thread; may wait for the user's answer
  bool IsAgreed(in_addr peer) const;

  ProgramState& state_;
  MainWindowSink& sink_;
  const StringTable& strings_;
  ScreenInfo& screen_;
  VideoPipeline& pipeline_;
  AudioSource* audio_;
  Options options_;

  std::atomic<bool> stop_{false};
  std::minstd_rand sid_random_;  // worker thread only

  std::atomic<int> view_width_{0};
  std::atomic<int> view_height_{0};
  std::atomic<int> multipart_{0};

  // The session handoff and pacing wake-ups.
  std::mutex mu_;
  std::condition_variable cv_;
  MirrorSession* handoff_ = nullptr;  // session being started until it registered

  // SID -> session, guarded by state_.registry_lock.
  std::map<std::string, std::shared_ptr<MirrorSession>> registry_;

  std::mutex threads_mu_;
  std::list<std::unique_ptr<SessionThread>> session_threads_;

  TcpServiceThread service_;  // last: its threads use the members above
};

}  // namespace kv
