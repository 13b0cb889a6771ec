// What the application object prepares before the main window exists, and
// every program-wide object the main window hands to the parts it starts.
#pragma once

#include <memory>
#include <string>

#include "dlna/renderer_list.h"
#include "mirror/viewer_consent.h"
#include "platform/chinese_converter.h"
#include "platform/locale_info.h"
#include "platform/process.h"
#include "core/install_layout.h"
#include "core/program_state.h"
#include "core/string_table.h"
#include "core/text_utils.h"

namespace kv {

struct AppContext {
  std::string app_name;  // base name of the program's file
  LocaleInfo locale;
  StringTable strings;
  std::unique_ptr<ChineseTextConverter> chinese;
  ProgramState state;
  RendererList renderers;
  ProgramPath path;
  // Where the log and playlist.bin go; whether downloads and self-update may
  // run (never in a system-wide installation).
  InstallLayout layout;
  std::unique_ptr<TextConv> conv;
  // Who may watch and control this desktop (the user's agreements).
  ViewerConsent consent;
};

}  // namespace kv
