/*
 * Builds the tray menu as plain MenuEntry data and maps chosen ids back to setting changes or
 * renderer targets. Renderer items get ids base+n by list position, and the snapshot records the
 * names in the same order, so ResolveRendererCommand must be given the snapshot from the same
 * build as the menu the id came from. The setting ids 2000 to 2006 are literal numbers shared by
 * BuildTrayMenu and ApplySettingCommand.
 */
#include "app/tray_menu.h"

#include "platform/codepage.h"
#include "core/main_window_sink.h"

namespace kv {
namespace {

MenuEntry Item(int id, std::string text, bool checked = false) {
  MenuEntry e;
  e.id = id;
  e.text = std::move(text);
  e.checked = checked;
  return e;
}

MenuEntry Separator() {
  MenuEntry e;
  e.kind = MenuEntry::Kind::kSeparator;
  return e;
}

MenuEntry Submenu(std::string text, std::vector<MenuEntry> children, bool enabled = true) {
  MenuEntry e;
  e.kind = MenuEntry::Kind::kSubmenu;
  e.text = std::move(text);
  e.children = std::move(children);
  e.enabled = enabled;
  return e;
}

constexpr int kId(Command c) { return static_cast<int>(c); }

}  // namespace

TrayMenu BuildTrayMenu(const TrayMenuInputs& in, const StringTable& s, const TextConv& conv) {
  TrayMenu menu;
  std::vector<MenuEntry> mirror, stream, paste;
  if (in.renderer_names) {
    int n = 0;
    for (const std::string& name : *in.renderer_names) {
      // When IsDoubleByteText returns 0 the name goes through Utf8ToAnsiFixup; either way the
      // shown text is converted back from those same bytes, so what is shown and the snapshot
      // entry agree.
      std::string ansi = IsDoubleByteText(name) == 0 ? conv.Utf8ToAnsiFixup(name) : name;
      std::string shown = Utf16ToUtf8(conv.AnsiToWide(ansi));
      mirror.push_back(Item(kId(Command::kMirrorToBase) + n, shown));
      stream.push_back(Item(kId(Command::kStreamToBase) + n, shown));
      paste.push_back(Item(kId(Command::kPasteUrlToBase) + n, shown));
      menu.snapshot.push_back(ansi);
      ++n;
    }
  }
  if (!menu.snapshot.empty()) {
    menu.entries.push_back(Submenu(s.Get("IDS_DLNASENDER"), std::move(mirror)));
    menu.entries.push_back(Submenu(s.Get("IDS_FILESENDER"), std::move(stream)));
    menu.entries.push_back(Submenu(s.Get("IDS_MANUALSENDER"), std::move(paste)));
  } else {
    // No renderers, or no controller, gives three disabled placeholder sub-menus, so the items
    // after them keep the same positions.
    for (int i = 0; i < 3; ++i) menu.entries.push_back(Submenu(s.Get("IDS_SEARCHINGREC"), {}, false));
  }
  menu.entries.push_back(Separator());

  std::vector<MenuEntry> settings;
  // An encode setting outside 1 to 3 shows no pattern items, and the sub-menu then begins with a
  // separator.
  if (in.encode_setting >= 1 && in.encode_setting <= 3) {
    settings.push_back(Item(2000, s.Get("IDS_LOWPATTERN"), in.encode_setting == 1));
    settings.push_back(Item(2001, s.Get("IDS_STANDARDPATTERN"), in.encode_setting == 2));
    settings.push_back(Item(2002, s.Get("IDS_HIGHPATTERN"), in.encode_setting == 3));
  }
  settings.push_back(Separator());
  settings.push_back(Item(2003, s.Get("IDS_AUDIOENABLE"), in.audio_enabled == 1));
  // Any audio value other than 1 checks the disable item; capture_mode below follows the same
  // rule.
  settings.push_back(Item(2004, s.Get("IDS_AUDIODISABLE"), in.audio_enabled != 1));
  settings.push_back(Separator());
  settings.push_back(Item(2005, s.Get("IDS_CAPMODEGDI"), in.capture_mode == 1));
  settings.push_back(Item(2006, s.Get("IDS_CAPMODED3D"), in.capture_mode != 1));
  menu.entries.push_back(Submenu(s.Get("IDS_ENCODEPATTERN"), std::move(settings)));
  // Offered only when the optional holds a value, checked from that value.
  if (in.autostart) {
    menu.entries.push_back(Item(kId(Command::kToggleAutostart), s.Get("IDS_AUTOSTART"), *in.autostart));
  }
  menu.entries.push_back(Separator());

  if (in.player_exists) {
    menu.entries.push_back(Item(kId(Command::kTogglePlayer),
                                s.Get(in.player_visible ? "IDS_HIDEPLAYER" : "IDS_SHOWPLAYER")));
    menu.entries.push_back(Separator());
  }
  menu.entries.push_back(Item(kId(Command::kAllowedViewers), s.Get("IDS_VIEWERSMENU")));
  menu.entries.push_back(Item(kId(Command::kAbout), s.Get("IDS_ABOUT")));
  menu.entries.push_back(Separator());
  menu.entries.push_back(Item(kId(Command::kExit), s.Get("IDS_EXIT")));
  return menu;
}

SettingResult ApplySettingCommand(int id, ProgramState& state) {
  SettingResult r;
  UserSettings& st = state.settings;
  switch (id) {
    case 2000:
    case 2001:
    case 2002:
      r.is_setting = true;
      // exchange returns the old value; id-1999 maps 2000 to 1, 2001 to 2, 2002 to 3. Example:
      // setting 2, id 2002 stores 3, the old 2 differs, so changed is true.
      r.changed = st.encode_setting.exchange(id - 1999) != id - 1999;
      break;
    case 2003:
      r.is_setting = true;
      r.changed = st.audio_enabled.exchange(1) != 1;
      break;
    case 2004:
      r.is_setting = true;
      r.changed = st.audio_enabled.exchange(0) != 0;
      break;
    case 2005:
    case 2006: {
      r.is_setting = true;
      std::lock_guard<std::mutex> g(state.capture_lock);
      // 2005 stores 1 and 2006 stores 2; changed stays false.
      st.capture_mode = id - 2004;
      break;
    }
    default:
      break;
  }
  // Unknown ids leave every flag false.
  r.show_setting_tip =
      r.changed && state.play() == PlayState::kPlaying && state.media_push.load() == 0;
  return r;
}

RendererCommand ResolveRendererCommand(int id, const std::vector<std::string>& snapshot) {
  RendererCommand c;
  const int n = static_cast<int>(snapshot.size());
  // Ranges are tried in order and the first match wins. Example: two renderers and id
  // kStreamToBase+1 give kStreamTo with snapshot[1]; an id in no range gives kNone and an empty
  // name.
  auto within = [&](Command base) { return id >= kId(base) && id < kId(base) + n; };
  if (within(Command::kMirrorToBase)) {
    c.kind = RendererCommand::Kind::kMirrorTo;
    c.renderer = snapshot[id - kId(Command::kMirrorToBase)];
  } else if (within(Command::kStreamToBase)) {
    c.kind = RendererCommand::Kind::kStreamTo;
    c.renderer = snapshot[id - kId(Command::kStreamToBase)];
  } else if (within(Command::kPasteUrlToBase)) {
    c.kind = RendererCommand::Kind::kPasteUrlTo;
    c.renderer = snapshot[id - kId(Command::kPasteUrlToBase)];
  }
  // Cut to at most 255 bytes.
  if (c.renderer.size() > 255) c.renderer.resize(255);
  return c;
}

}  // namespace kv
