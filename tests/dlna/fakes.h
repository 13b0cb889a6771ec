// A stand-in for the media-controller library (and the recording main
// window), for the unit tests of the renderer controller and events.
#pragma once

#include <string>
#include <vector>

#include "support/recording_sink.h"
#include "upnpdmc/upnpdmc.h"

namespace kv::testing {

inline DeviceData Record(const std::string& name, const std::string& udn,
                         const std::string& ip = "10.0.0.9") {
  DeviceData d;
  d.set_name(name);
  d.set_udn(udn);
  d.set_ip(ip);
  return d;
}

// Every control call succeeds and appends one line to calls, such as "SetMR TV A" or "SetVolume
// 30", so a test can compare the exact order of calls.
class FakeLibrary : public UPNP_MediaControllerInterface {
 public:
  std::vector<DeviceData> records;
  int count_override = 0;  // used when records is empty
  std::vector<std::string> calls;
  int connect_timeout = 0;

  void SetConnectTimeOut(int ms) override { connect_timeout = ms; }
  // With no records, the count comes from count_override while the returned pointer is null.
  DeviceData* GetMR(int* count) override {
    *count = records.empty() ? count_override : static_cast<int>(records.size());
    // The pointer aims into records, so adding records after GetMR invalidates it.
    return records.empty() ? nullptr : records.data();
  }
  // Dereferences d, so a record must be passed.
  bool SetMR(const DeviceData* d) override { return Call(std::string("SetMR ") + d->name()); }
  bool SetCustomURI(const char* uri, const char*, void*) override {
    return Call(std::string("SetCustomURI ") + uri);
  }
  bool Play(void*) override { return Call("Play"); }
  bool Pause(void*) override { return Call("Pause"); }
  bool Stop(void*) override { return Call("Stop"); }
  bool Seek(const char* t, void*) override { return Call(std::string("Seek ") + t); }
  bool GetVolume(void*) override { return Call("GetVolume"); }
  bool SetVolume(int v, void*) override { return Call("SetVolume " + std::to_string(v)); }
  bool GetPositionInfo(void*) override { return Call("GetPositionInfo"); }
  bool GetTransportInfo(void*) override { return Call("GetTransportInfo"); }
  bool GetProtocolInfo(void*) override { return Call("GetProtocolInfo"); }

 private:
  bool Call(std::string c) {
    calls.push_back(std::move(c));
    return true;
  }
};

}  // namespace kv::testing
