/*
 * Tests UpnpDelegate, which receives device-list changes and the results of transport, set-URI,
 * play, seek, volume and position requests. It turns them into changes of ProgramState and
 * PlaybackState, further controller calls, and window messages. The fixture builds a
 * RendererController whose factory returns a FakeLibrary, so every controller call is recorded,
 * collects window messages in a RecordingSink and replaces the playlist with FakePlaylist. Poll
 * and report delays of 1 ms keep the callbacks fast. For most results, those from a renderer other
 * than the selected one leave the state alone.
 */
#include "dlna/upnp_delegate.h"

#include <gtest/gtest.h>

#include "dlna/fakes.h"
#include "platform/codepage.h"

namespace kv {
namespace {

using testing::FakeLibrary;
using testing::Record;
using testing::RecordingSink;

// Devices with kBrand1 or kBrand2 are reported and enter the name history; devices with kOther are
// left out of both.
constexpr const char* kBrand1 = "5c1e07a2-9b4d-e3f1-7a08-000000000001";
constexpr const char* kBrand2 = "5c1e07a2-9b4d-e3f1-7a08-000000000002";
constexpr const char* kOther = "a7d3e915-4c62-b80f-2e9d-000000000003";

class FakePlaylist : public PlaylistHook {
 public:
  // resume is the value the delegate reads as the pushed media's resume point in seconds; rebuilds
  // counts folder rebuild requests.
  int64_t resume = 0;
  int rebuilds = 0;
  int64_t ResumeSecondsForPushedMedia() override { return resume; }
  void RebuildFolderOfPushedMedia() override { ++rebuilds; }
};

class DelegateTest : public ::testing::Test {
 protected:
  DelegateTest() : controller(state, list, 65001, Factory()) {}

  ControllerFactory Factory() {
    ControllerFactory f;
    // The factory hands back the fake library, so controller calls land in library.calls; destroy
    // does nothing because the fixture owns the fake.
    f.create = [this](UPNP_MediaControllerDelegate*) { return &library; };
    f.destroy = [] {};
    return f;
  }
  // ui_language picks the message language: 1033 gives the English texts and 2052 the Chinese ones
  // expected below.
  std::unique_ptr<UpnpDelegate> Make(uint16_t ui_language = 1033) {
    UpnpDelegateOptions o;
    o.ui_language = ui_language;
    o.window_poll = std::chrono::milliseconds(1);
    o.report_delay = std::chrono::milliseconds(1);
    auto d = std::make_unique<UpnpDelegate>(controller, playback, sink, strings, o, &playlist);
    // Starting the controller with the delegate creates the list the delegate reports into;
    // without it the delegate reports nothing.
    controller.Start(d.get());
    return d;
  }
  void Select(const std::string& name) {
    // The selection changes under renderer_list_lock, the same lock that guards the renderer list.
    std::lock_guard lock(state.renderer_list_lock);
    controller.SetSelectedName(name);
  }
  // Keeps only balloon texts (kTip), in the order they were sent.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (auto& m : sink.messages()) {
      if (m.msg == WindowMessage::kTip) out.push_back(m.text);
    }
    return out;
  }
  int Count(WindowMessage m) {
    return sink.Count(m);
  }

  ProgramState state;
  RendererList list;
  PlaybackState playback;
  FakeLibrary library;
  RecordingSink sink;
  StringTable strings;
  FakePlaylist playlist;
  RendererController controller;
};

TEST_F(DelegateTest, DeviceListReportsOnlineAndOfflineInListOrder) {
  auto d = Make();
  library.records = {Record("Kitchen", kBrand1), Record("Alien", kOther),
                     Record("Bedroom", kBrand2)};
  // Alien is left out; the two brand devices are reported in the library's order, in one balloon
  // with one line each.
  d->OnDeviceListChanged();
  ASSERT_EQ(Texts().size(), 1u);
  EXPECT_EQ(Texts()[0], "(*) Device Kitchen is online\r\n(*) Device Bedroom is online\r\n");
  EXPECT_EQ(list.name_history, (std::vector<std::string>{"Kitchen", "Bedroom"}));

  library.records = {Record("Bedroom", kBrand2), Record("Alien", kOther)};
  d->OnDeviceListChanged();
  ASSERT_EQ(Texts().size(), 2u);
  // The delegate compares with the previous list, so only Kitchen, which vanished, is reported;
  // Bedroom, still online, is not repeated.
  EXPECT_EQ(Texts()[1], "(*) Device Kitchen is offline\r\n");

  d->OnDeviceListChanged();  // nothing changed: no balloon
  EXPECT_EQ(Texts().size(), 2u);
}

TEST_F(DelegateTest, DeviceListReportInChineseAndCappedAt2047Bytes) {
  auto d = Make(2052);
  library.records = {Record("TV", kBrand1)};
  d->OnDeviceListChanged();
  ASSERT_EQ(Texts().size(), 1u);
  EXPECT_EQ(Texts()[0], "(*) 设备 TV 已上线\r\n");

  // Ten names of 300 bytes: only whole lines that fit below 2048 bytes.
  library.records.clear();
  for (int i = 0; i < 10; ++i) {
    // Ten 300-byte names with ids that differ only in the last digit, so all ten count as brand
    // devices.
    library.records.push_back(Record(std::string(300, static_cast<char>('a' + i)),
                                     "5c1e07a2-9b4d-e3f1-7a08-00000000001" + std::to_string(i)));
  }
  d->OnDeviceListChanged();
  ASSERT_EQ(Texts().size(), 2u);
  // A line is "(*) " (4 bytes), 设备 (6), a space, the 300-byte name, a space, 已上线 (9) and CRLF (2),
  // which adds up to 323 bytes.
  const std::string text = Texts()[1];
  // Six lines take 1938 bytes and a seventh would make 2261; the offline line for TV takes 25
  // bytes and still fits at 1963.
  EXPECT_LT(text.size(), 2048u);
  size_t online = 0;
  for (size_t p = text.find("已上线"); p != std::string::npos; p = text.find("已上线", p + 1)) {
    ++online;
  }
  EXPECT_EQ(online, 6u);  // each line is 323 bytes: six fit below 2048
  // A later, shorter line that still fits is appended.
  EXPECT_TRUE(text.ends_with("(*) 设备 TV 已离线\r\n")) << text.substr(text.size() - 40);
  // The name history keeps every name, including those cut from the balloon.
  EXPECT_EQ(list.name_history.size(), 10u);  // the history holds every name
}

TEST_F(DelegateTest, NoReportBeforeTheControllerExistsAndNoneWhileExiting) {
  UpnpDelegateOptions o;
  o.window_poll = std::chrono::milliseconds(1);
  o.report_delay = std::chrono::milliseconds(1);
  UpnpDelegate d(controller, playback, sink, strings, o, nullptr);
  library.records = {Record("TV", kBrand1)};
  d.OnDeviceListChanged();  // controller not started: no list exists
  EXPECT_FALSE(list.renderers.has_value());
  EXPECT_TRUE(sink.messages().empty());

  controller.Start(&d);
  int polls = 0;
  // window_ready always answers false, so the delegate keeps polling; on the third poll play_state
  // becomes -1, and it stops without sending a message.
  o.window_ready = [&] {
    if (++polls == 3) state.play_state = -1;  // the program ends while waiting
    return false;
  };
  UpnpDelegate waiting(controller, playback, sink, strings, o, nullptr);
  waiting.OnDeviceListChanged();
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(sink.messages().empty());
}

TEST_F(DelegateTest, TransportStateWords) {
  auto d = Make();
  Select("TV");
  struct Case {
    const char* text;
    int before, after;
  } cases[] = {
      {"PLAYING", 1, 2},
      {"playing", 3, 2},
      {"PAUSED_PLAYBACK", 2, 3},
      {"STOPPED", 2, 0},
      {"TRANSITIONING", 2, 2},
      {"NO_MEDIA_PRESENT", 2, 2},
      {"PLAY", 3, 3},
      {"", 2, 2},
  };
  state.play_state = 1;
  // Case does not matter: PLAYING gives 2, PAUSED_PLAYBACK 3 and STOPPED 0. TRANSITIONING,
  // NO_MEDIA_PRESENT, the partial word PLAY and empty text leave the value as it was.
  for (const Case& c : cases) {
    state.transport_state = c.before;
    d->OnTransportInfoResult(0, Record("TV", kBrand1), c.text, nullptr);
    EXPECT_EQ(state.transport_state.load(), c.after) << c.text;
  }
  // Ignored: another renderer, a failure, or the idle play state.
  state.transport_state = 2;
  d->OnTransportInfoResult(0, Record("Other", kBrand2), "STOPPED", nullptr);
  d->OnTransportInfoResult(-1, Record("TV", kBrand1), "STOPPED", nullptr);
  state.play_state = 0;
  d->OnTransportInfoResult(0, Record("TV", kBrand1), "STOPPED", nullptr);
  EXPECT_EQ(state.transport_state.load(), 2);
}

TEST_F(DelegateTest, SetUriResult) {
  auto d = Make();
  Select("TV");
  state.transport_state = 1;
  // Success from the selected renderer sends Play at once without counting a result; the same
  // result from another renderer only raises result_counter.
  d->OnSetAVTransportURIResult(0, Record("TV", kBrand1), nullptr);
  EXPECT_EQ(library.calls, std::vector<std::string>{"Play"});
  EXPECT_EQ(playback.result_counter.load(), 0);
  EXPECT_EQ(state.transport_state.load(), 1);

  d->OnSetAVTransportURIResult(0, Record("Other", kBrand2), nullptr);  // not selected
  EXPECT_EQ(library.calls.size(), 1u);
  EXPECT_EQ(playback.result_counter.load(), 1);
  EXPECT_EQ(state.transport_state.load(), 1);

  state.play_state = 1;
  // A 401 sends kPasswordNeeded, sets play_state and transport_state to 0 and counts the result.
  d->OnSetAVTransportURIResult(401, Record("TV", kBrand1), nullptr);
  EXPECT_EQ(Count(WindowMessage::kPasswordNeeded), 1);
  EXPECT_EQ(state.play_state.load(), 0);
  EXPECT_EQ(state.transport_state.load(), 0);
  EXPECT_EQ(playback.result_counter.load(), 2);

  state.transport_state = 1;
  // A time-out (-1) clears transport_state but asks for no password.
  d->OnSetAVTransportURIResult(-1, Record("TV", kBrand1), nullptr);  // time-out
  EXPECT_EQ(Count(WindowMessage::kPasswordNeeded), 1);
  EXPECT_EQ(state.transport_state.load(), 0);
}

// A refused push is said: the renderer's name and the reason, the error's
// standard text where there is one; 401 asks for a password instead, and
// another renderer's answer says nothing.
TEST_F(DelegateTest, RefusedPushGivesABalloonNamingRendererAndReason) {
  // The English table supplies reason texts: 714 gives "Illegal MIME-type (714)", while 799 and -1
  // fall back to "UPnP error" and the code.
  strings.Build(1033, 65001);
  auto d = Make();
  Select("TV");
  struct Case {
    bool set_uri;
    int result;
    const char* tip;  // null: no refusal balloon
  } const cases[] = {
      {true, 714, "TV refused to play: Illegal MIME-type (714)"},
      {true, 401, nullptr},
      {true, 799, "TV refused to play: UPnP error 799"},
      {true, -1, "TV refused to play: UPnP error -1"},
      {false, 716, "TV refused to play: Resource not found (716)"},
      {false, 401, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // Clearing the sink for each case keeps earlier balloons out of the comparison.
    sink.Clear();
    if (c.set_uri) {
      d->OnSetAVTransportURIResult(c.result, Record("TV", kBrand1), nullptr);
    } else {
      d->OnPlayResult(c.result, Record("TV", kBrand1), nullptr);
    }
    EXPECT_EQ(Texts(), c.tip ? std::vector<std::string>{c.tip} : std::vector<std::string>{});
  }
  sink.Clear();
  d->OnSetAVTransportURIResult(714, Record("Other", kBrand2), nullptr);
  d->OnPlayResult(714, Record("Other", kBrand2), nullptr);
  EXPECT_TRUE(Texts().empty());
}

TEST_F(DelegateTest, FirstPlayOfAMediaPushResumesAndRebuildsTheFolder) {
  auto d = Make();
  Select("TV");
  // media_push 1 marks a file push; a mirroring push uses 0 and neither seeks nor rebuilds.
  state.media_push = 1;
  playback.duration_s = 99;
  playlist.resume = 2710;
  // play_state is still 0, which makes this the first play: it shows the player, clears
  // duration_s, rebuilds the folder and sets play_state 1 and transport_state 2.
  d->OnPlayResult(0, Record("TV", kBrand1), nullptr);
  EXPECT_EQ(Count(WindowMessage::kShowPlayer), 1);
  EXPECT_EQ(playback.duration_s.load(), 0u);
  EXPECT_EQ(playlist.rebuilds, 1);
  EXPECT_EQ(state.play_state.load(), 1);
  EXPECT_EQ(state.transport_state.load(), 2);

  // The seek waits until the renderer knows the item's duration; then it
  // goes once.
  EXPECT_TRUE(library.calls.empty());
  UPNP_PositionInfo info;
  info.rel_time = 1;
  d->OnPositionInfoResult(0, Record("TV", kBrand1), &info, nullptr);
  EXPECT_TRUE(library.calls.empty());
  info.track_duration = 6000;
  d->OnPositionInfoResult(0, Record("TV", kBrand1), &info, nullptr);
  // 2710 s is 45 min 10 s, so the seek target is 00:45:10.
  EXPECT_EQ(library.calls, std::vector<std::string>{"Seek 00:45:10"});
  // pending_seeks counts seeks not yet answered; a third position result with the same data does
  // not seek again.
  EXPECT_EQ(playback.pending_seeks.load(), 1);
  d->OnPositionInfoResult(0, Record("TV", kBrand1), &info, nullptr);
  EXPECT_EQ(library.calls.size(), 1u);

  // A later play (play state already 1) shows nothing new and seeks nowhere.
  d->OnPlayResult(0, Record("TV", kBrand1), nullptr);
  EXPECT_EQ(Count(WindowMessage::kShowPlayer), 1);
  EXPECT_EQ(library.calls.size(), 1u);
  EXPECT_EQ(playback.pending_seeks.load(), 0);  // every play result clears it
  EXPECT_EQ(playback.result_counter.load(), 2);
}

TEST_F(DelegateTest, ANewPushDropsAResumeSeekNotYetSent) {
  auto d = Make();
  Select("TV");
  state.media_push = 1;
  playlist.resume = 2710;
  d->OnPlayResult(0, Record("TV", kBrand1), nullptr);
  // The next item's first play: no resume entry.
  state.play_state = 0;
  playlist.resume = 0;
  // The first push armed a seek to 2710 s; this first play of the next item, with resume 0, must
  // drop it, so the position result sends no seek.
  d->OnPlayResult(0, Record("TV", kBrand1), nullptr);
  UPNP_PositionInfo info;
  info.track_duration = 6000;
  d->OnPositionInfoResult(0, Record("TV", kBrand1), &info, nullptr);
  EXPECT_TRUE(library.calls.empty());
}

TEST_F(DelegateTest, ShortResumeEntryAndMirroringPushDoNotSeek) {
  auto d = Make();
  Select("TV");
  state.media_push = 1;
  // A 25 s resume entry leads to no seek, but the folder is still rebuilt.
  playlist.resume = 25;
  d->OnPlayResult(0, Record("TV", kBrand1), nullptr);
  UPNP_PositionInfo info;
  info.track_duration = 6000;
  d->OnPositionInfoResult(0, Record("TV", kBrand1), &info, nullptr);
  EXPECT_TRUE(library.calls.empty());
  EXPECT_EQ(playlist.rebuilds, 1);

  state.play_state = 0;
  state.media_push = 0;
  playlist.resume = 2710;
  // With media_push 0 the player is shown, but no rebuild and no seek follow.
  d->OnPlayResult(0, Record("TV", kBrand1), nullptr);
  d->OnPositionInfoResult(0, Record("TV", kBrand1), &info, nullptr);
  EXPECT_TRUE(library.calls.empty());
  EXPECT_EQ(playlist.rebuilds, 1);
  EXPECT_EQ(Count(WindowMessage::kShowPlayer), 2);
}

TEST_F(DelegateTest, PlayFailureBalloonOnlyForTheLatestPushWithoutClients) {
  auto d = Make();
  Select("TV");
  struct Case {
    int pushes, results_before, mirror_client;
    bool balloon;
  } cases[] = {
      {1, 0, 0, true},   // the failure belongs to the latest push
      {2, 0, 0, false},  // a newer push was issued since
      {1, 0, 1, false},  // the renderer reached our servers
  };
  // With one push and no earlier result, the failure answers the latest push and gives a balloon;
  // with two pushes a newer one is outstanding, and a nonzero mirror_client also suppresses it. In
  // every case play_state and transport_state return to 0.
  for (const Case& c : cases) {
    sink.Clear();
    playback.push_counter = c.pushes;
    playback.result_counter = c.results_before;
    state.mirror_client = c.mirror_client;
    state.play_state = 1;
    state.transport_state = 2;
    d->OnPlayResult(716, Record("TV", kBrand1), nullptr);
    EXPECT_EQ(Count(WindowMessage::kPlayFailed), c.balloon ? 1 : 0) << c.pushes;
    EXPECT_EQ(state.play_state.load(), 0);
    EXPECT_EQ(state.transport_state.load(), 0);
  }
  // Another renderer's failure changes nothing but the counter.
  state.play_state = 1;
  d->OnPlayResult(716, Record("Other", kBrand2), nullptr);
  EXPECT_EQ(state.play_state.load(), 1);
}

TEST_F(DelegateTest, SeekVolumeAndPosition) {
  auto d = Make();
  Select("TV");
  // Seek results from any renderer, failures included, lower pending_seeks, and it never drops
  // below 0.
  d->OnSeekResult(0, Record("Any", kOther), nullptr);
  EXPECT_EQ(playback.pending_seeks.load(), 0);  // never below 0
  playback.pending_seeks = 2;
  d->OnSeekResult(501, Record("Any", kOther), nullptr);  // any renderer
  EXPECT_EQ(playback.pending_seeks.load(), 1);

  // A volume result counts only on success from the selected renderer; then volume is stored and
  // one kVolume message carries the value.
  d->OnVolumeResult(0, Record("Other", kBrand2), 0, 10, nullptr);
  d->OnVolumeResult(-1, Record("TV", kBrand1), 0, 20, nullptr);
  EXPECT_EQ(Count(WindowMessage::kVolume), 0);
  d->OnVolumeResult(0, Record("TV", kBrand1), 0, 35, nullptr);
  EXPECT_EQ(playback.volume.load(), 35);
  ASSERT_EQ(Count(WindowMessage::kVolume), 1);
  EXPECT_EQ(sink.messages().back().value, 35);

  UPNP_PositionInfo info;
  info.track_duration = 600;
  info.rel_time = 42;
  // Position from another renderer is ignored; from the selected one, duration and position are
  // stored in seconds.
  d->OnPositionInfoResult(0, Record("Other", kBrand2), &info, nullptr);
  EXPECT_EQ(playback.duration_s.load(), 0u);
  d->OnPositionInfoResult(0, Record("TV", kBrand1), &info, nullptr);
  EXPECT_EQ(playback.duration_s.load(), 600u);
  EXPECT_EQ(playback.position_s.load(), 42u);
}

}  // namespace
}  // namespace kv
