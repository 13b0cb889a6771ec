// The media-controller library: a UPnP AV control point that finds media
// renderers and drives their AVTransport and RenderingControl services.
//
// One controller exists per process. Every action is asynchronous: the call
// queues it and returns at once; its outcome arrives through the delegate on
// one of the library's own threads. Result codes given to the delegate:
//   0                 success
//   > 0, < 1000       the HTTP status of a non-SOAP HTTP error (401 asks for a password)
//   >= 400 from a SOAP fault: the UPnP error code of the fault (e.g. 701, 711)
//   < 0               the library's own failures, see UpnpDmcError
#pragma once

#include <cstddef>
#include <cstdint>

#include "upnpdmc/device_data.h"

namespace kv {

// Negative results of the library.
enum UpnpDmcError : int {
  kUpnpDmcTimeout = -1,      // the renderer did not answer in time
  kUpnpDmcUnreachable = -2,  // no connection to the renderer
  kUpnpDmcNoDevice = -3,     // the renderer is no longer known (or SetMR was never called)
  kUpnpDmcNoService = -4,    // the renderer lacks the service for this action
  kUpnpDmcBadAnswer = -5,    // an answer too large, malformed or missing its values
  kUpnpDmcStopped = -6,      // the controller was shut down before the action ran
  kUpnpDmcBadArgument = -7,  // the argument cannot be sent (e.g. a malformed seek time)
};

// Position information (GetPositionInfo), 48 bytes; all times in seconds.
struct UPNP_PositionInfo {
  uint32_t track = 0;
  uint32_t reserved0 = 0;
  uint64_t track_duration = 0;  // byte 8
  uint64_t abs_time = 0;        // byte 16
  uint64_t reserved1 = 0;
  uint64_t rel_time = 0;  // byte 32: current position in the track
  uint64_t reserved2 = 0;
};
static_assert(sizeof(UPNP_PositionInfo) == 48);
static_assert(offsetof(UPNP_PositionInfo, track_duration) == 8);
static_assert(offsetof(UPNP_PositionInfo, rel_time) == 32);

// Media information block (slot 7): three ints.
struct UPNP_MediaInfo {
  int media_duration = 0;
  int current_track = 0;
  int track_duration = 0;
};

// Knobs of the library; the defaults suit the program. The second argument of
// UPNP_InitControllerInstance names the network interface (null: the first
// non-loopback one); the third points at these options (null: defaults).
struct UPNP_ControllerOptions {
  int search_interval_ms = 30000;          // periodic SSDP re-search
  int search_mx = 1;                       // seconds renderers may wait before answering
  int answer_timeout_ms = 10000;           // whole HTTP exchange after connecting
  int default_connect_timeout_ms = 10000;  // until SetConnectTimeOut
  size_t max_description_bytes = 128 * 1024;
  size_t max_answer_bytes = 64 * 1024;
  int max_xml_depth = 48;
  int max_devices = 64;
  int max_queued_actions = 64;
  int min_max_age_s = 30;  // clamp of an advertisement's max-age
  int max_max_age_s = 1800;
};

// The delegate: 33 callbacks and the destructor, in this slot order. Each
// result callback gets the result code, the renderer's record (by value), the
// callback's own arguments and the context given to the action. All run on
// the library's threads; a callback may take seconds (the device-list
// callback runs on a thread of its own, so discovery goes on meanwhile).
class UPNP_MediaControllerDelegate {
 public:
  // 0: the set of renderers changed; read it with GetMR.
  virtual void OnDeviceListChanged() {}
  // 1: library status: code 1 = network started (value: port), 2 = network
  // failed to start (value: libupnp error), 3 = discovery stopped.
  virtual void OnControllerStatus(int /*code*/, int /*value*/) {}
  virtual void OnSetNextAVTransportURIResult(int, DeviceData, void*) {}                   // 2
  // 3: GetProtocolInfo; `sink` is the ConnectionManager's Sink list (comma-
  // separated protocolInfo entries, possibly empty; "" when the result is not 0).
  virtual void OnGetProtocolInfoResult(int, DeviceData, const char* /*sink*/, void*) {}
  virtual void OnGetCurrentConnectionIDsResult(int, DeviceData, void*) {}                 // 4
  virtual void OnGetCurrentConnectionInfoResult(int, DeviceData, void*) {}                // 5
  virtual void OnGetDeviceCapabilitiesResult(int, DeviceData, void*) {}                   // 6
  virtual void OnMediaInfoResult(int, DeviceData, const UPNP_MediaInfo*, void*) {}        // 7
  virtual void OnPositionInfoResult(int, DeviceData, const UPNP_PositionInfo*, void*) {}  // 8
  virtual void OnTransportInfoResult(int, DeviceData, const char* /*state*/, void*) {}    // 9
  virtual void OnTransportSettingsResult(int, DeviceData, int /*play_mode*/, void*) {}    // 10
  virtual void OnNextResult(int, DeviceData, void*) {}                                    // 11
  virtual void OnStopResult(int, DeviceData, void*) {}                                    // 12
  virtual void OnPlayResult(int, DeviceData, void*) {}                                    // 13
  virtual void OnPauseResult(int, DeviceData, void*) {}                                   // 14
  virtual void OnSeekResult(int, DeviceData, void*) {}                                    // 15
  virtual void OnSetAVTransportURIResult(int, DeviceData, void*) {}                       // 16
  virtual void OnPreviousResult(int, DeviceData, void*) {}                                // 17
  virtual void OnRecordResult(int, DeviceData, void*) {}                                  // 18
  virtual void OnSetPlayModeResult(int, DeviceData, int, void*) {}                        // 19
  virtual void OnSetRecordQualityModeResult(int, DeviceData, int, void*) {}               // 20
  virtual void OnCurrentTransportActionsResult(int, DeviceData, int, int, void*) {}       // 21
  virtual void OnMuteResult(int, DeviceData, int /*channel*/, int /*mute*/, void*) {}     // 22
  virtual void OnSetMuteResult(int, DeviceData, void*) {}                                 // 23
  virtual void OnVolumeDBRangeResult(int, DeviceData, int, int, void*) {}                 // 24
  virtual void OnSetVolumeResult(int, DeviceData, void*) {}                               // 25
  // 26: GetVolume; the first argument is the channel (0 = Master).
  virtual void OnVolumeResult(int, DeviceData, int /*channel*/, unsigned int /*volume*/, void*) {}
  // 27: one search window ended (no arguments).
  virtual void OnSearchComplete() {}
  virtual void OnListPresetsResult(int, DeviceData, int, void*) {}   // 28
  virtual void OnSelectPresetResult(int, DeviceData, int, void*) {}  // 29
  virtual void OnSubscribeResult(int, DeviceData, void*) {}          // 30
  virtual void OnUnsubscribeResult(int, DeviceData, void*) {}        // 31
  virtual void OnRenewResult(int, DeviceData, void*) {}              // 32
  virtual ~UPNP_MediaControllerDelegate() = default;                 // 33
};

// The controller. All member functions may be called from any thread and
// return at once; false means the action was not queued (and no callback
// follows): no renderer chosen, a bad argument, or a full queue.
class UPNP_MediaControllerInterface {
 public:
  // Creates the process's controller and starts discovery (when `discover`
  // is true). `interface_name`: the network interface (null: the first
  // non-loopback one); `options`: null for the defaults; `reserved` must be
  // null. A second call while a controller exists returns that controller.
  // The delegate must outlive the controller.
  static UPNP_MediaControllerInterface* UPNP_InitControllerInstance(
      UPNP_MediaControllerDelegate* delegate, const char* interface_name,
      const UPNP_ControllerOptions* options, bool discover, void* reserved);
  // Stops discovery and every worker, joins them and destroys the controller;
  // no callback runs after it returns. Must not be called from a callback
  // (it then refuses and returns false).
  static bool UPNP_DeinitControllerInstance();

  virtual void SetConnectTimeOut(int milliseconds) = 0;
  // The current renderers: a contiguous array valid until the next GetMR or
  // the controller's end; *count receives their number (-1: none yet).
  virtual DeviceData* GetMR(int* count) = 0;
  // The renderer for the following actions (copied).
  virtual bool SetMR(const DeviceData* device) = 0;
  virtual bool SetCustomURI(const char* uri, const char* metadata, void* context) = 0;
  virtual bool Play(void* context) = 0;
  virtual bool Pause(void* context) = 0;
  virtual bool Stop(void* context) = 0;
  // `target`: "hh:mm:ss" (hours may have more digits).
  virtual bool Seek(const char* target, void* context) = 0;
  virtual bool GetVolume(void* context) = 0;
  virtual bool SetVolume(int volume, void* context) = 0;
  virtual bool GetPositionInfo(void* context) = 0;
  virtual bool GetTransportInfo(void* context) = 0;
  // The ConnectionManager's GetProtocolInfo, on the renderer's own action
  // lane like every other action (kUpnpDmcNoService when the renderer has no
  // ConnectionManager).
  virtual bool GetProtocolInfo(void* context) = 0;

 protected:
  virtual ~UPNP_MediaControllerInterface() = default;
};

}  // namespace kv
