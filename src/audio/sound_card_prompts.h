// The two sound card prompts as data: the install prompt (no cable found at
// start-up) and the restart prompt (a replaced component still in use), each
// in English, Simplified and Traditional Chinese, with positions and sizes
// in dialog units. The Qt views in widgets/ draw these; tests read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

struct PromptControl {
  enum Kind { kButton, kText, kEdit };
  Kind kind;
  int id;
  int x, y, width, height;  // dialog units
  std::string text;         // UTF-8
  bool default_button;
  int max_length = 0;       // of an edit field; 0: no limit
  bool password = false;    // an edit field that hides what is typed
};

struct PromptTemplate {
  int template_id;
  uint16_t language;  // 1033, 2052 or 1028: which template was chosen
  std::string caption;
  int width, height;  // dialog units
  std::vector<PromptControl> controls;
  const PromptControl* Find(int id) const {
    for (const auto& c : controls) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }
};

inline constexpr int kInstallPromptTemplate = 190;
inline constexpr int kInstallConfirmButton = 102;
inline constexpr int kInstallTextId = -1;  // the static text has no id of its own
inline constexpr int kRestartPromptTemplate = 170;
inline constexpr int kRestartOkButton = 1;
inline constexpr int kRestartCancelButton = 2;
inline constexpr int kRestartTextId = 1053;
inline constexpr int kPromptFontHeight = 18;  // pixels, weight 400
inline constexpr char kPromptFontFace[] = "微软雅黑";

// The template language for a UI language: Simplified Chinese for 2052,
// Traditional Chinese for 1028 and 3076, English otherwise.
inline uint16_t PromptLanguage(uint16_t ui_language) {
  if (ui_language == 2052) return 2052;
  if (ui_language == 1028 || ui_language == 3076) return 1028;
  return 1033;
}

inline PromptTemplate InstallPromptTemplate(uint16_t ui_language) {
  const uint16_t lang = PromptLanguage(ui_language);
  if (lang == 1033) {
    return {kInstallPromptTemplate,
            lang,
            "KorvelPcSender",
            136,
            63,
            {{PromptControl::kButton, kInstallConfirmButton, 48, 43, 43, 13, "Confirm", true},
             {PromptControl::kText, kInstallTextId, 12, 6, 120, 30,
              "In order to transfer sound while screen mirrorring, We need to install a virtual "
              "Sound Card",
              false}}};
  }
  const std::string text = lang == 2052 ? "为了屏幕镜像时能正常传送声音，需要安装虚拟声卡"
                                        : "為了螢幕鏡像時能正常推送聲音，需要安裝虛擬聲卡";
  return {kInstallPromptTemplate,
          lang,
          "KorvelPcSender",
          136,
          53,
          {{PromptControl::kButton, kInstallConfirmButton, 48, 33, 43, 13, "确定", true},
           {PromptControl::kText, kInstallTextId, 10, 10, 120, 20, text, false}}};
}

inline PromptTemplate RestartPromptTemplate(uint16_t ui_language) {
  const uint16_t lang = PromptLanguage(ui_language);
  if (lang == 1033) {
    return {
        kRestartPromptTemplate,
        lang,
        "KorvelPcSender",
        199,
        54,
        {{PromptControl::kButton, kRestartOkButton, 50, 36, 38, 14, "OK", true},
         {PromptControl::kButton, kRestartCancelButton, 106, 36, 38, 14, "Cancel", true},
         {PromptControl::kText, kRestartTextId, 21, 11, 167, 17,
          "Would you like to restart computer to make the new version take effect now?", false}}};
  }
  const bool simplified = lang == 2052;
  return {kRestartPromptTemplate,
          lang,
          "KorvelPcSender",
          199,
          54,
          {{PromptControl::kButton, kRestartOkButton, 50, 36, 38, 14, simplified ? "确定" : "確定",
            true},
           {PromptControl::kButton, kRestartCancelButton, 106, 36, 38, 14, "取消", true},
           {PromptControl::kText, kRestartTextId, 45, 14, 144, 9,
            simplified ? "是否重启电脑以便新版本生效？" : "是否重啟電腦以便新版本生效？", false}}};
}

}  // namespace kv
