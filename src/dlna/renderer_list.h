// The program's brand-filtered renderer list and the selected renderer name.
// Every field is guarded by ProgramState::renderer_list_lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "upnpdmc/device_data.h"

namespace kv {

struct RendererList {
  // nullopt until the first device-list callback ("no renderer list exists").
  std::optional<std::vector<DeviceData>> renderers;
  // Friendly names as they stood after the previous device-list callback.
  std::vector<std::string> name_history;
  // Where pushes and transport commands go; at most 255 bytes.
  std::string selected_name;
};

}  // namespace kv
