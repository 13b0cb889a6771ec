// A main window for tests that records every message sent or posted to it and
// every message box (id 0, text "<caption>: <text>"). Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/main_window_sink.h"

namespace kv::testing {

class RecordingSink : public MainWindowSink {
 public:
  static constexpr int kMessageBox = 0;
  struct Message {
    int id;  // the WindowMessage value, or kMessageBox
    WindowMessage msg;
    long value;
    std::string text;
    bool posted;  // Post rather than Send
  };

  void Send(WindowMessage msg, long value, const std::string& text) override {
    Add(msg, value, text, false);
  }
  void Post(WindowMessage msg, long value, const std::string& text) override {
    Add(msg, value, text, true);
  }
  void ShowMessageBox(const std::string& caption, const std::string& text) override {
    Add(static_cast<WindowMessage>(kMessageBox), 0, caption + ": " + text, false);
  }

  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> g(mu_);
    return messages_;
  }
  // "send <id>" / "post <id>" for every message, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const Message& m : messages()) {
      out.push_back(std::string(m.posted ? "post " : "send ") + std::to_string(m.id));
    }
    return out;
  }
  int Count(int id) const {
    int n = 0;
    for (const Message& m : messages()) n += m.id == id;
    return n;
  }
  int Count(WindowMessage msg) const { return Count(static_cast<int>(msg)); }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    messages_.clear();
  }
  // Waits until a message with `id` arrived; false when the time is up.
  bool WaitFor(int id, int timeout_ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
      for (const Message& m : messages_) {
        if (m.id == id) return true;
      }
      return false;
    });
  }

 private:
  void Add(WindowMessage msg, long value, const std::string& text, bool posted) {
    {
      std::lock_guard<std::mutex> g(mu_);
      messages_.push_back({static_cast<int>(msg), msg, value, text, posted});
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

}  // namespace kv::testing
