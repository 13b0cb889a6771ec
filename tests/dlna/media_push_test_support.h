// A renderer controller over the fake library with two renderers, and a
// MediaPush on it, for the push and shell channel tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dlna/fakes.h"
#include "dlna/media_push.h"

namespace kv::testing {

// The fake library, also keeping the metadata of every SetCustomURI.
class MetadataLibrary : public FakeLibrary {
 public:
  std::vector<std::string> metadata;
  bool SetCustomURI(const char* uri, const char* meta, void* context) override {
    metadata.emplace_back(meta);
    return FakeLibrary::SetCustomURI(uri, meta, context);
  }
};

class PushFixture {
 public:
  static constexpr const char* kUdnA = "5c1e07a2-9b4d-e3f1-7a08-00000000000a";
  static constexpr const char* kUdnB = "5c1e07a2-9b4d-e3f1-7a08-00000000000b";

  PushFixture() : controller(state, list, 65001, Factory()), conv(65001) {
    controller.Start(&delegate);
    list.renderers = std::vector<DeviceData>{Record("TV A", kUdnA, "192.168.1.20"),
                                             Record("电视 B", kUdnB, "10.0.0.9")};
    state.mirror_port = 55551;
    MediaPushOptions o;
    o.local_address = [this](std::string_view ip) {
      peers.emplace_back(ip);
      return std::string(ip.starts_with("192.168.1.") ? "192.168.1.7" : "10.0.0.5");
    };
    o.set_served_media_path = [this](const std::string& p) { served.push_back(p); };
    o.mirroring_pushed = [this](const std::string& ip) { mirrored_to.push_back(ip); };
    o.password = [this](const std::string& name) -> std::optional<std::string> {
      if (name == password_for) return password;
      return std::nullopt;
    };
    o.push_pause = std::chrono::milliseconds(0);
    o.stop_pause = std::chrono::milliseconds(0);
    o.protocol_info_wait = std::chrono::milliseconds(0);
    push = std::make_unique<MediaPush>(state, playback, controller, sink, conv, o);
    dir = std::filesystem::temp_directory_path() /
          ("kv_push_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_));
    std::filesystem::create_directories(dir);
  }
  std::vector<std::string> mirrored_to;  // renderer addresses the mirroring was pushed to
  ~PushFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A file of `size` bytes in the fixture's folder; its full path.
  std::string MakeFile(const std::string& name, size_t size) {
    std::filesystem::path p = dir / std::filesystem::u8path(name);
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p.string();
  }
  std::string Selected() {
    std::lock_guard lock(state.renderer_list_lock);
    return list.selected_name;
  }

  ControllerFactory Factory() {
    ControllerFactory f;
    f.create = [this](UPNP_MediaControllerDelegate*) { return &library; };
    f.destroy = [] {};
    return f;
  }

  ProgramState state;
  RendererList list;
  PlaybackState playback;
  MetadataLibrary library;
  UPNP_MediaControllerDelegate delegate;
  RendererController controller;
  TextConv conv;
  RecordingSink sink;
  std::vector<std::string> peers;
  std::vector<std::string> served;
  std::string password_for;
  std::string password;
  std::unique_ptr<MediaPush> push;
  std::filesystem::path dir;

 private:
  static inline int counter_ = 0;
};

}  // namespace kv::testing
