// The localized string table: every user-visible text, looked up by its
// "IDS_" key. Built once at start-up for the user's language, then read-only
// and safe to read from any thread. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kv {

// Simplified -> Traditional Chinese for UTF-8 text (OpenCC on Linux).
using ChineseConverter = std::function<std::string(const std::string& simplified_utf8)>;

class StringTable {
 public:
  // Builds the table for a UI language (Windows LANGID) and ANSI code page.
  // Without a converter, Traditional texts fall back to the Simplified ones.
  void Build(uint16_t ui_language, int code_page, const ChineseConverter& to_traditional = {});

  // The chosen text of a key; empty for a key that is not in the table.
  const std::string& Get(std::string_view key) const;
  size_t size() const { return table_.size(); }

  // The choice of one pair (Simplified Chinese UTF-8, English) for a language
  // and code page, returned as bytes in that code page.
  static std::string ChooseText(uint16_t ui_language, int code_page, const std::string& zh_utf8,
                                const std::string& en, const ChineseConverter& to_traditional);

 private:
  std::map<std::string, std::string, std::less<>> table_;
};

}  // namespace kv
