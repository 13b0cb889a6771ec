// UpnpDelegate: the program's answer to the media-controller library's
// callbacks. Every callback runs on one of the library's threads; none waits
// for the main thread (messages to the main window are posted).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/main_window_sink.h"
#include "core/string_table.h"
#include "dlna/playback_state.h"
#include "dlna/playlist_hook.h"
#include "dlna/renderer_controller.h"
#include "upnpdmc/upnpdmc.h"

namespace kv {

struct UpnpDelegateOptions {
  uint16_t ui_language = 1033;  // Chinese UI languages get the Chinese report lines
  // True once the main window exists; the device-list report waits for it.
  std::function<bool()> window_ready;
  std::chrono::milliseconds window_poll{1000};   // step of that wait
  std::chrono::milliseconds report_delay{1000};  // wait before posting the report
};

class UpnpDelegate : public UPNP_MediaControllerDelegate {
 public:
  static constexpr size_t kReportMax = 2047;  // bytes of the online/offline report
  static constexpr int64_t kResumeMinSeconds = 30;

  // `playlist` may be null until the playlist exists (then the first play of a
  // media push neither resumes nor rebuilds the folder list).
  UpnpDelegate(RendererController& controller, PlaybackState& playback, MainWindowSink& window,
               const StringTable& strings, UpnpDelegateOptions options = {},
               PlaylistHook* playlist = nullptr);

  void set_playlist(PlaylistHook* playlist) { playlist_ = playlist; }

  void OnDeviceListChanged() override;
  void OnPositionInfoResult(int result, DeviceData device, const UPNP_PositionInfo* info,
                            void* context) override;
  void OnTransportInfoResult(int result, DeviceData device, const char* state,
                             void* context) override;
  void OnPlayResult(int result, DeviceData device, void* context) override;
  void OnSeekResult(int result, DeviceData device, void* context) override;
  void OnSetAVTransportURIResult(int result, DeviceData device, void* context) override;
  void OnGetProtocolInfoResult(int result, DeviceData device, const char* sink,
                               void* context) override;
  void OnVolumeResult(int result, DeviceData device, int channel, unsigned int volume,
                      void* context) override;

  // The online/offline report for a list change, in the ANSI code page:
  // new names first (list order), then the names gone (history order).
  static std::string BuildReport(const std::vector<std::string>& now,
                                 const std::vector<std::string>& before, uint16_t ui_language,
                                 int code_page);
  // The transport state a TransportState text sets: 2, 3, 0, or -1 for "leave
  // it as it is".
  static int TransportStateFromText(const char* text);

  // The standard text of a UPnP control or AVTransport error code, or null.
  static const char* UpnpErrorText(int code);

 private:
  bool ConcernsSelected(const DeviceData& device) const;
  // The balloon text of a push the renderer refused: its name and the
  // reason (the error's standard text and code, or the code alone).
  std::string RefusalText(int result, const DeviceData& device) const;
  // Balloon and log line for a refused SetAVTransportURI or Play (any error
  // but 401, which asks for a password). Called on the library's callback
  // thread; posts only.
  void ReportRefusal(const char* action, int result, const DeviceData& device);

  RendererController& controller_;
  ProgramState& state_;
  PlaybackState& playback_;
  MainWindowSink& window_;
  const StringTable& strings_;
  UpnpDelegateOptions options_;
  PlaylistHook* playlist_;
};

}  // namespace kv
