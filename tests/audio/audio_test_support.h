// Helpers of the audio tests: a sound server that counts default changes on
// top of the real one, and the program log read back as text.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio.h"
#include "core/log.h"

namespace kv::test {

class CountingServer : public SoundServer {
 public:
  explicit CountingServer(SoundServer& real) : real_(real) {}
  bool List(AudioFlow f, std::vector<AudioEndpoint>* out) override { return real_.List(f, out); }
  bool GetDefault(AudioFlow f, std::string* name) override { return real_.GetDefault(f, name); }
  bool SetDefault(AudioFlow f, const std::string& name) override {
    sets.emplace_back(f, name);
    return real_.SetDefault(f, name);
  }
  bool LoadNullSink(const std::string& n, const std::string& d) override {
    return real_.LoadNullSink(n, d);
  }
  SoundServerKind Kind() override { return real_.Kind(); }
  std::unique_ptr<AudioRecorder> Record(int rate, int channels, size_t block, int blocks) override {
    return real_.Record(rate, channels, block, blocks);
  }
  std::vector<std::pair<AudioFlow, std::string>> sets;

 private:
  SoundServer& real_;
};

// The log file's text with the UTF-16 code units narrowed (the audio lines
// are ASCII).
inline std::string ReadLogText() {
  std::ifstream f(TheLog().Path(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    if (bytes[i + 1] == 0) text += bytes[i];
  }
  return text;
}

}  // namespace kv::test
