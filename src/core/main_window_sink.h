// How background threads reach the main window. Send blocks until the main
// thread has handled the message; Post returns at once. Texts travel by value
// (UTF-8), so nobody frees anything.
#pragma once

#include <string>

namespace kv {

enum class WindowMessage : int {
  kTrayCallback = 1025,    // WM_USER+1
  kShowPlayer = 1032,      // WM_USER+8: successful play result
  kPlayFailed = 1033,      // WM_USER+9: balloon IDS_FIREWALLTIP
  kTip = 1034,             // WM_USER+10: balloon with the given text
  kPlayerStopped = 1037,   // WM_USER+13: play controller back to stopped display
  kWaveInFailed = 1038,    // WM_USER+14: balloon IDS_WAVEINFAIL
  kVolume = 1039,          // WM_USER+15: new volume in `value`
  kPasswordNeeded = 1040,  // WM_USER+16
  kCaptureD3DFailed = 1041 // WM_USER+17: balloon IDS_CAPMODED3D_FAIL
};

// Commands of the main window (WM_COMMAND ids).
enum class Command : int {
  kExit = 2,
  kAbout = 1026,
  kStartWorkers = 1027,
  kStopPlayback = 1028,
  kStopPlayback2 = 1030,
  kTogglePlayer = 1031,
  kRefreshDiscovery = 1035,
  kAllowedViewers = 1090,  // the window of agreed viewers
  kEncodeHighQuality = 2000,
  kEncodeStandard = 2001,
  kEncodeHighSpeed = 2002,
  kAudioEnable = 2003,
  kAudioDisable = 2004,
  kCaptureGdi = 2005,
  kCaptureD3D = 2006,
  kToggleAutostart = 2100,  // check item beside the settings: start at login
  kMirrorToBase = 5000,
  kStreamToBase = 6000,
  kPasteUrlToBase = 7000,
};

class MainWindowSink {
 public:
  virtual ~MainWindowSink() = default;
  // Blocking: returns once the main thread handled the message. Called on any
  // thread; a call on the main thread runs the handler directly.
  virtual void Send(WindowMessage msg, long value, const std::string& text) = 0;
  // Queued: the handler runs later on the main thread.
  virtual void Post(WindowMessage msg, long value, const std::string& text) = 0;
  // A modal message box on the main thread (caption, text); blocks the caller
  // until it is dismissed. Also printed to standard error.
  virtual void ShowMessageBox(const std::string& caption, const std::string& text) = 0;
};

}  // namespace kv
