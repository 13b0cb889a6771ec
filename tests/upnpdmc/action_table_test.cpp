// The controller's action table: what each action sends and what its callback
// is told about an answer.
#include <gtest/gtest.h>

#include <string>

#include "upnpdmc/libupnp/media_controller.h"

namespace kv::upnpdmc {
namespace {

// Checks each action kind's table entry: its SOAP name, its service, whether it is a query, and
// the arguments built from it. The action's fields are fixed to text1 "T1", text2 "T2" and number
// 42, so each row shows which field lands in which argument: CurrentURI and Target take text1,
// CurrentURIMetaData takes text2, and DesiredVolume takes the number.
TEST(ActionTable, EachActionSendsItsNameServiceAndArguments) {
  using S = ActionService;
  struct Case {
    ActionKind kind;
    const char* name;
    S service;
    SoapArgs args;
    bool query;
  } cases[] = {
      {ActionKind::kSetUri,
       "SetAVTransportURI",
       S::kAvTransport,
       {{"InstanceID", "0"}, {"CurrentURI", "T1"}, {"CurrentURIMetaData", "T2"}},
       false},
      {ActionKind::kPlay, "Play", S::kAvTransport, {{"InstanceID", "0"}, {"Speed", "1"}}, false},
      {ActionKind::kPause, "Pause", S::kAvTransport, {{"InstanceID", "0"}}, false},
      {ActionKind::kStop, "Stop", S::kAvTransport, {{"InstanceID", "0"}}, false},
      {ActionKind::kSeek,
       "Seek",
       S::kAvTransport,
       {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", "T1"}},
       false},
      {ActionKind::kGetVolume,
       "GetVolume",
       S::kRenderingControl,
       {{"InstanceID", "0"}, {"Channel", "Master"}},
       true},
      {ActionKind::kSetVolume,
       "SetVolume",
       S::kRenderingControl,
       {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", "42"}},
       false},
      {ActionKind::kPosition, "GetPositionInfo", S::kAvTransport, {{"InstanceID", "0"}}, true},
      {ActionKind::kTransport, "GetTransportInfo", S::kAvTransport, {{"InstanceID", "0"}}, true},
      {ActionKind::kProtocolInfo, "GetProtocolInfo", S::kConnectionManager, {}, true},
  };
  // The table needs one row per action kind, so a kind added without a row fails here before the
  // loop runs.
  ASSERT_EQ(std::size(cases), kActionKinds);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueuedAction action;
    action.kind = c.kind;
    action.text1 = "T1";
    action.text2 = "T2";
    action.number = 42;
    // SpecOf returns a reference to the kind's entry, and its fields are compared directly.
    const ActionSpec& spec = SpecOf(c.kind);
    EXPECT_STREQ(spec.soap_name, c.name);
    EXPECT_EQ(spec.service, c.service);
    EXPECT_EQ(spec.query, c.query);
    // Fixed values such as InstanceID "0", Speed "1" and Channel "Master" appear whatever the
    // fields hold, and Pause, Stop and GetProtocolInfo ignore text1, text2 and the number.
    EXPECT_EQ(ActionArguments(action), c.args);
  }
}

// Keeps the last callback as one line of text: its kind, then the result code and the values it
// was handed, so each case compares a single string.
struct Recorder : UPNP_MediaControllerDelegate {
  std::string got;
  void OnPlayResult(int r, DeviceData, void*) override { got = "play " + std::to_string(r); }
  void OnVolumeResult(int r, DeviceData, int channel, unsigned v, void*) override {
    got = "volume " + std::to_string(r) + " " + std::to_string(channel) + " " + std::to_string(v);
  }
  // p is dereferenced without a check, and the refused position case still expects zeros, so a
  // position struct is handed over even when the answer is refused.
  void OnPositionInfoResult(int r, DeviceData, const UPNP_PositionInfo* p, void*) override {
    got = "position " + std::to_string(r) + " " + std::to_string(p->track_duration) + " " +
          std::to_string(p->rel_time) + " " + std::to_string(p->track);
  }
  // state is appended directly, so the cases with a missing state or a failed call expect an empty
  // string rather than no string.
  void OnTransportInfoResult(int r, DeviceData, const char* state, void*) override {
    got = "transport " + std::to_string(r) + " " + state;
  }
  void OnGetProtocolInfoResult(int r, DeviceData, const char* sink, void*) override {
    got = "protocol " + std::to_string(r) + " " + sink;
  }
};

// Worked cases: CurrentVolume "150" is told as 100, while "loud", "-1" or a missing value turn a
// zero result into kUpnpDmcBadAnswer with volume 0. TrackDuration "0:01:00" becomes 60 and RelTime
// "0:00:05" becomes 5. A position answer that lacks the times is refused even when Track is
// present.
TEST(ActionTable, AnswersReachTheirCallbackWithTheirValuesRead) {
  const std::string bad = std::to_string(kUpnpDmcBadAnswer);
  struct Case {
    ActionKind kind;
    int result;
    SoapValues values;
    std::string expected;
  } cases[] = {
      {ActionKind::kPlay, 0, {}, "play 0"},
      {ActionKind::kPlay, 701, {}, "play 701"},
      {ActionKind::kGetVolume, 0, {{"CurrentVolume", "37"}}, "volume 0 0 37"},
      {ActionKind::kGetVolume, 0, {{"CurrentVolume", "150"}}, "volume 0 0 100"},
      {ActionKind::kGetVolume, 0, {{"CurrentVolume", "loud"}}, "volume " + bad + " 0 0"},
      {ActionKind::kGetVolume, 0, {{"CurrentVolume", "-1"}}, "volume " + bad + " 0 0"},
      {ActionKind::kGetVolume, 0, {}, "volume " + bad + " 0 0"},
      {ActionKind::kPosition,
       0,
       {{"TrackDuration", "0:01:00"}, {"RelTime", "0:00:05"}, {"Track", "2"}},
       "position 0 60 5 2"},
      {ActionKind::kPosition, 0, {{"Track", "2"}}, "position " + bad + " 0 0 0"},
      {ActionKind::kTransport, 0, {{"CurrentTransportState", "PLAYING"}}, "transport 0 PLAYING"},
      {ActionKind::kTransport, 0, {}, "transport " + bad + " "},
      {ActionKind::kTransport, -1, {}, "transport -1 "},
      {ActionKind::kProtocolInfo,
       0,
       {{"Source", ""}, {"Sink", "http-get:*:video/mp2t:*"}},
       "protocol 0 http-get:*:video/mp2t:*"},
      {ActionKind::kProtocolInfo, 0, {{"Source", ""}, {"Sink", ""}}, "protocol 0 "},
      {ActionKind::kProtocolInfo, 0, {{"Source", ""}}, "protocol " + bad + " "},
      {ActionKind::kProtocolInfo, 714, {}, "protocol 714 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // A fresh Recorder for each case means a callback that never fires leaves got empty and fails,
    // instead of passing on the previous case's text.
    Recorder recorder;
    QueuedAction action;
    action.kind = c.kind;
    // A nonzero result such as 701 or -1 reaches the callback unchanged even with no values. Only
    // a zero result whose values are missing or unreadable is replaced by the bad-answer code.
    SpecOf(c.kind).deliver(recorder, action, c.result, c.values);
    EXPECT_EQ(recorder.got, c.expected);
  }
}

}  // namespace
}  // namespace kv::upnpdmc
