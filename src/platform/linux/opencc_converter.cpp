/*
 * Wraps one OpenCC handle as the ChineseTextConverter returned by MakeChineseTextConverter. Text
 * comes back unchanged when opening gave OpenCC's failure value -1, when the input is empty or
 * when a conversion returns null.
 */
#include <opencc/opencc.h>

#include <mutex>

#include "platform/chinese_converter.h"

namespace kv {
namespace {

class OpenccConverter final : public ChineseTextConverter {
 public:
  OpenccConverter() : handle_(opencc_open("s2t.json")) {}
  ~OpenccConverter() override {
    if (handle_ != reinterpret_cast<opencc_t>(-1)) opencc_close(handle_);
  }
  std::string SimplifiedToTraditional(const std::string& utf8) override {
    if (handle_ == reinterpret_cast<opencc_t>(-1) || utf8.empty()) return utf8;
    // Serializes conversions on the one shared handle across threads.
    std::lock_guard<std::mutex> g(lock_);
    char* out = opencc_convert_utf8(handle_, utf8.data(), utf8.size());
    if (!out) return utf8;
    // Copies the result before OpenCC's buffer is freed.
    std::string result(out);
    opencc_convert_utf8_free(out);
    return result;
  }

 private:
  std::mutex lock_;
  opencc_t handle_;
};

}  // namespace

std::unique_ptr<ChineseTextConverter> MakeChineseTextConverter() {
  return std::make_unique<OpenccConverter>();
}

}  // namespace kv
