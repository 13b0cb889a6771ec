// Simplified -> Traditional Chinese conversion of UTF-8 text.
#pragma once

#include <memory>
#include <string>

namespace kv {

class ChineseTextConverter {
 public:
  virtual ~ChineseTextConverter() = default;
  // Returns the input unchanged when no conversion is possible.
  virtual std::string SimplifiedToTraditional(const std::string& utf8) = 0;
};

// OpenCC's "s2t" configuration; a converter that passes text through when
// OpenCC or its data is missing.
std::unique_ptr<ChineseTextConverter> MakeChineseTextConverter();

}  // namespace kv
