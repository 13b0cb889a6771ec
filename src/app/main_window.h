// The hidden main window of the sender: start-up sequence, message handlers,
// tray commands and shutdown. Lives on the main thread; background threads
// reach it only through the MainWindowSink calls.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dlna/playback_state.h"
#include "platform/named_objects.h"
#include "platform/screen.h"
#include "core/main_window_sink.h"
#include "app/app_context.h"

class QSocketNotifier;

namespace kv {

class TrayIcon;
class DesktopSession;
struct MenuEntry;
class CHTTPServer;
class MirrorServer;
class RendererNameListService;
class RendererController;
class MediaPush;
class ShellChannel;
class UpnpDelegate;
class VideoPipeline;
class InputInjector;
class SoundServer;
class AudioDevices;
class WaveCaptureSource;
class RemoteInputChannel;
class UrlWiring;
class PlayerWiring;
class UpdateWiring;

// Routes SIGTERM and SIGINT into the main window's Exit command. Call first
// thing at start-up; signals that arrive early are kept until the loop runs.
void CatchTerminationSignals();
// Gives SIGTERM and SIGINT back their default action (end the process), for a
// run that will not reach the main loop; true when one came already.
bool ReleaseTerminationSignals();

class CRaVazuvUruDlg : public QObject, public MainWindowSink {
  Q_OBJECT
 public:
  explicit CRaVazuvUruDlg(AppContext& ctx);
  ~CRaVazuvUruDlg() override;

  // The start-up sequence, in its fixed order.
  void OnInitDialog();
  // A command id of the tray menu or of the program itself.
  void OnCommand(int id);

  // MainWindowSink (any thread).
  void Send(WindowMessage msg, long value, const std::string& text) override;
  void Post(WindowMessage msg, long value, const std::string& text) override;
  void ShowMessageBox(const std::string& caption, const std::string& text) override;

  // SIGTERM and SIGINT run the Exit command (installed once per process).
  void InstallSignalHandlers();

 private:
  void HandleMessage(WindowMessage msg, long value, const std::string& text);
  void ShowTrayMenu();
  // The tray menu as it is now; refreshes the renderer snapshot.
  std::vector<MenuEntry> CurrentMenu();
  void StartWorkers();
  void RunFirewallHelper();
  void ShowWelcome();
  void ShowAbout();
  void OnTimer();
  void OnTimer2();
  void StreamMediaTo(const std::string& renderer);
  void Shutdown();
  bool OnMainThread() const;

  AppContext& ctx_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<DesktopSession> desktop_;
  QTimer timer1_, timer2_;
  std::vector<std::string> menu_snapshot_;
  NamedSemaphore texture_mutex1_, texture_mutex2_;
  bool about_open_ = false;
  bool shut_down_ = false;
  bool workers_started_ = false;
  // Stops a started worker (joins its threads). Run in reverse order at exit.
  std::vector<std::function<void()>> stoppers_;

  // Workers and the objects they share.
  std::unique_ptr<CHTTPServer> media_server_;
  std::unique_ptr<ScreenInfo> screen_;
  std::unique_ptr<VideoPipeline> pipeline_;
  std::unique_ptr<SoundServer> sound_server_;
  std::unique_ptr<AudioDevices> audio_devices_;
  std::unique_ptr<WaveCaptureSource> wave_capture_;
  std::unique_ptr<MirrorServer> mirror_server_;
  std::unique_ptr<InputInjector> injector_;
  std::unique_ptr<RemoteInputChannel> remote_input_;
  std::unique_ptr<RendererNameListService> name_service_;
  PlaybackState playback_;
  std::unique_ptr<RendererController> controller_;
  std::unique_ptr<UpnpDelegate> delegate_;
  // Pushes exist once the controller does; the shell channel's thread reads
  // the pointer.
  std::unique_ptr<MediaPush> push_;
  std::atomic<MediaPush*> push_ready_{nullptr};
  std::unique_ptr<ShellChannel> shell_channel_;
  // Photo preparation, passwords and the URL and password dialogs.
  std::unique_ptr<UrlWiring> url_wiring_;
  std::unique_ptr<UpdateWiring> update_;
  std::atomic<bool> window_ready_{false};
  // The play controller; destroyed first (it refers to the pushes).
  std::unique_ptr<PlayerWiring> player_;
  QSocketNotifier* signal_notifier_ = nullptr;
};

}  // namespace kv
