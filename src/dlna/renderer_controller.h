// The program's side of the media-controller library: creates and re-creates
// the controller, keeps the brand-filtered renderer list and finds renderers
// by name.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "dlna/mirror_formats.h"
#include "dlna/renderer_list.h"
#include "core/program_state.h"
#include "upnpdmc/upnpdmc.h"

namespace kv {

// How the controller is made and destroyed: the library's two static calls
// in the program (LibraryControllerFactory), a stand-in in tests.
struct ControllerFactory {
  std::function<UPNP_MediaControllerInterface*(UPNP_MediaControllerDelegate*)> create;
  std::function<void()> destroy;
};

// The library's own factory; `interface_name` empty: the first non-loopback
// interface.
ControllerFactory LibraryControllerFactory(std::string interface_name = {});

// One row of the brand table.
struct BrandRow {
  const char* brand;
  const char* udn_prefix;  // 23 characters, the 8-4-4-4 groups of a UUID
};
inline constexpr BrandRow kBrandTable[] = {
    {"Ostrevia", "e04b6c3d-81fa-5d27-94c1"},
    {"QUELMARDEN", "a7d3e915-4c62-b80f-2e9d"},
    {"TeKavo", "5c1e07a2-9b4d-e3f1-7a08"},
};
// The brand this program is built for.
inline constexpr const char* kBuildBrand = "TeKavo";

// True when a row's brand equals `build_brand` exactly and `udn` begins with
// that row's prefix (letter case ignored).
bool PassesBrandFilter(std::string_view udn, std::string_view build_brand = kBuildBrand);

class RendererController {
 public:
  static constexpr int kConnectTimeoutMs = 60000;

  RendererController(ProgramState& state, RendererList& list, int code_page,
                     ControllerFactory factory, std::string build_brand = kBuildBrand,
                     std::chrono::milliseconds refresh_pause = std::chrono::milliseconds(500));
  RendererController(const RendererController&) = delete;
  RendererController& operator=(const RendererController&) = delete;

  // Start-up (main thread): creates the controller for `delegate` and sets the
  // connect time-out. The delegate must outlive this object's controller.
  void Start(UPNP_MediaControllerDelegate* delegate);
  // The refresh command (main thread): refused (false) while the transport
  // state is not 0; otherwise destroys the controller, waits, creates it again.
  bool Refresh();
  // Destroys the controller (tests and orderly shutdown).
  void Shutdown();

  // The current controller; null before Start and during a refresh.
  UPNP_MediaControllerInterface* controller() const { return controller_.load(); }

  // Rebuilds the renderer list from GetMR through the brand filter. Takes the
  // renderer-list lock. Does nothing while there is no controller. Runs on the
  // library's thread (device-list callback).
  void RebuildList();

  // The renderer list's record named `name` by the name rule, or null. The
  // caller holds the renderer-list lock.
  const DeviceData* FindByName(std::string_view name) const;

  // The selected renderer name is set by clearing it and copying at most 255
  // bytes. The caller holds the renderer-list lock.
  void SetSelectedName(std::string_view name);

  int code_page() const { return code_page_; }
  RendererList& list() { return list_; }
  ProgramState& state() { return state_; }
  // The mirroring stream's forms per renderer (kept across refreshes).
  MirrorFormats& mirror_formats() { return mirror_formats_; }

 private:
  ProgramState& state_;
  RendererList& list_;
  const int code_page_;
  ControllerFactory factory_;
  const std::string build_brand_;
  const std::chrono::milliseconds refresh_pause_;
  UPNP_MediaControllerDelegate* delegate_ = nullptr;
  std::atomic<UPNP_MediaControllerInterface*> controller_{nullptr};
  MirrorFormats mirror_formats_;
};

}  // namespace kv
