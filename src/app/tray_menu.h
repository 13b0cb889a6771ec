// The tray menu as data: what the menu shows for the current renderers,
// settings and play controller, and what a chosen command does to the
// settings. The Qt view draws the model and forwards the chosen id.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/program_state.h"
#include "core/string_table.h"
#include "core/text_utils.h"

namespace kv {

struct MenuEntry {
  enum class Kind { kItem, kSeparator, kSubmenu };
  Kind kind = Kind::kItem;
  int id = 0;            // command id of an item
  std::string text;      // UTF-8
  bool checked = false;
  bool enabled = true;
  std::vector<MenuEntry> children;  // of a submenu
};

struct TrayMenuInputs {
  // Friendly names (UTF-8) of the renderer list in list order; nullopt when
  // no media controller exists.
  std::optional<std::vector<std::string>> renderer_names;
  int encode_setting = 1;
  int audio_enabled = 1;
  int capture_mode = 1;
  bool player_exists = false;
  bool player_visible = false;
  // The "Start at Login" check item beside the settings, when offered.
  std::optional<bool> autostart;
};

struct TrayMenu {
  std::vector<MenuEntry> entries;
  // Renderer names as the commands 5000+n, 6000+n, 7000+n refer to them
  // (after the UTF-8 to ANSI rule).
  std::vector<std::string> snapshot;
};

TrayMenu BuildTrayMenu(const TrayMenuInputs& in, const StringTable& strings, const TextConv& conv);

// What the settings part of a command did.
struct SettingResult {
  bool is_setting = false;
  bool changed = false;
  bool show_setting_tip = false;  // IDS_SETTINGTIP balloon
};

// Applies ids 2000..2006 to the settings (the capture mode under the capture
// lock; it never counts as changed). The tip is due when the mirroring stream
// plays on a renderer (play state 1, media-push flag 0) and something changed.
SettingResult ApplySettingCommand(int id, ProgramState& state);

// Where a renderer command of the menu leads.
struct RendererCommand {
  enum class Kind { kNone, kMirrorTo, kStreamTo, kPasteUrlTo };
  Kind kind = Kind::kNone;
  std::string renderer;  // at most 255 bytes
};
RendererCommand ResolveRendererCommand(int id, const std::vector<std::string>& snapshot);

}  // namespace kv
