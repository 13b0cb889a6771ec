/*
 * Wraps the media-controller library. Start creates the controller through the factory and keeps
 * the delegate so that Refresh can destroy and re-create it. The controller pointer is atomic, so
 * controller() and RebuildList see null while a refresh waits. RebuildList then does nothing, and
 * FindByName and SetSelectedName work on the renderer list under the same lock.
 */
#include "dlna/renderer_controller.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "dlna/renderer_name.h"
#include "core/log.h"

namespace kv {

bool PassesBrandFilter(std::string_view udn, std::string_view build_brand) {
  // Rows of other brands are skipped, and a UDN shorter than the row's prefix can never match, so
  // the size test guards the case-blind compare.
  for (const BrandRow& row : kBrandTable) {
    if (build_brand != row.brand) continue;
    size_t n = std::strlen(row.udn_prefix);
    if (udn.size() >= n && strncasecmp(udn.data(), row.udn_prefix, n) == 0) return true;
  }
  return false;
}

RendererController::RendererController(ProgramState& state, RendererList& list, int code_page,
                                       ControllerFactory factory, std::string build_brand,
                                       std::chrono::milliseconds refresh_pause)
    : state_(state),
      list_(list),
      code_page_(code_page),
      factory_(std::move(factory)),
      build_brand_(std::move(build_brand)),
      refresh_pause_(refresh_pause) {}

void RendererController::Start(UPNP_MediaControllerDelegate* delegate) {
  delegate_ = delegate;
  UPNP_MediaControllerInterface* c = factory_.create ? factory_.create(delegate) : nullptr;
  controller_ = c;
  if (!c) {
    KV_LOG(0, "The media controller could not be created");
    return;
  }
  c->SetConnectTimeOut(kConnectTimeoutMs);
}

bool RendererController::Refresh() {
  if (state_.transport() != TransportState::kStopped) return false;
  // The pointer is cleared before destroy is called, so controller() returns null during the
  // destruction and the pause.
  controller_ = nullptr;
  if (factory_.destroy) factory_.destroy();
  std::this_thread::sleep_for(refresh_pause_);
  // The connect time-out is not set again.
  controller_ = factory_.create ? factory_.create(delegate_) : nullptr;
  return true;
}

void RendererController::Shutdown() {
  // The exchange makes a second call, or one after a failed Start, return without calling destroy.
  if (!controller_.exchange(nullptr)) return;
  if (factory_.destroy) factory_.destroy();
}

void RendererController::RebuildList() {
  UPNP_MediaControllerInterface* c = controller_.load();
  if (!c) return;
  std::lock_guard lock(state_.renderer_list_lock);
  std::vector<DeviceData> fresh;
  int count = 0;
  const DeviceData* records = c->GetMR(&count);
  // A negative count or a null array means no renderers, but the list still becomes an empty
  // vector, which differs from nullopt.
  if (count < 0 || !records) count = 0;
  for (int i = 0; i < count; ++i) {
    const DeviceData& d = records[i];
    // The identifier is NUL-terminated within its field.
    std::string_view udn(d.udn(), strnlen(d.udn(), DeviceData::kUdnMax + 1));
    if (PassesBrandFilter(udn, build_brand_)) fresh.push_back(d);
  }
  list_.renderers = std::move(fresh);
}

const DeviceData* RendererController::FindByName(std::string_view name) const {
  // The returned pointer points into the vector and stays valid only while the lock is held and
  // until the next RebuildList replaces it.
  if (!list_.renderers) return nullptr;
  for (const DeviceData& d : *list_.renderers) {
    if (RendererNameMatches(d.name(), name, code_page_)) return &d;
  }
  return nullptr;
}

void RendererController::SetSelectedName(std::string_view name) {
  list_.selected_name = SelectedNameFrom(name);
}

}  // namespace kv
