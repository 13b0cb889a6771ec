// The URL dialog's text rules and its push, and the password dialog's flow:
// the stored text, the element in later pushes, the repeated push and one
// dialog at a time.
#include <gtest/gtest.h>

#include "core/text_scramble.h"
#include "dlna/media_push_test_support.h"
#include "dlna/url_password.h"
#include "platform/codepage.h"

namespace kv {
namespace {

using testing::PushFixture;

TEST(UrlEntry, Rules) {
  struct Case {
    std::string text;
    bool usable;
    std::string path, name;
  } cases[] = {
      {"http://10.0.0.2:8000/clip.mp4", true, "http://10.0.0.2:8000/clip.mp4",
       "//10.0.0.2:8000/clip.mp4"},
      {"https://host/v/a.mkv?x=1", true, "https://host/v/a.mkv?x=1", "//host/v/a.mkv?x=1"},
      {"rtsp://cam/1", true, "rtsp://cam/1", "//cam/1"},
      {"mms://a/b", true, "mms://a/b", "//a/b"},
      // The file name starts at the last "://".
      {"http://proxy/?u=rtmp://live/s", true, "http://proxy/?u=rtmp://live/s", "//live/s"},
      {"/home/u/My Clips/a b.mp4", true, "/home/u/My Clips/a b.mp4", "a b.mp4"},
      {"file:///home/u/My%20Clips/%E8%A7%86%E9%A2%91.mp4", true, "/home/u/My Clips/视频.mp4",
       "视频.mp4"},
      {"file://localhost/tmp/a.mp3", true, "/tmp/a.mp3", "a.mp3"},
      {"file:///tmp/a%2Fb.mp3#t=3", true, "/tmp/a/b.mp3", "b.mp3"},
      {"file://otherhost/tmp/a.mp3", false, "", ""},
      {"file:///tmp/a%00.mp3", false, "", ""},
      {"file:///tmp/a%4.mp3", false, "", ""},
      {"file:///tmp/a%", false, "", ""},
      {"RTSP://cam/1", false, "", ""},  // letter case counts
      {"relative/a.mp4", false, "", ""},
      {"C:\\Videos\\a.mp4", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    UrlEntry e = ParseUrlEntry(c.text);
    EXPECT_EQ(e.usable, c.usable) << c.text;
    EXPECT_EQ(e.media_path, c.path) << c.text;
    EXPECT_EQ(e.media_file_name, c.name) << c.text;
  }
  // Only the first 1023 characters count.
  std::string long_url = "http://h/" + std::string(2000, 'a');
  EXPECT_EQ(ParseUrlEntry(long_url).media_path.size(), 1023u);
  std::string long_cjk = "/" + std::string(600, 'a');
  for (int i = 0; i < 600; ++i) long_cjk += "视";
  EXPECT_EQ(Utf8ToUtf16(ParseUrlEntry(long_cjk).media_path).size(), 1023u);
}

TEST(PasswordStore, EncodedLikeThePlayerDescriptor) {
  TextConv conv(65001);
  // One character: its own byte (the routine leaves a single byte alone).
  EXPECT_EQ(PasswordStore::Encode("a", conv), "61");
  std::string bytes = "secret12";
  ScrambleText(&bytes);
  EXPECT_EQ(PasswordStore::Encode("secret12", conv), BytesToHex(bytes, true));
  EXPECT_EQ(PasswordStore::Encode("secret12", conv).find_first_of("abcdef"), std::string::npos);
  // At most ten characters.
  EXPECT_EQ(PasswordStore::Encode("0123456789XYZ", conv),
            PasswordStore::Encode("0123456789", conv));
  // The ANSI code page decides the bytes: GBK gives two per character.
  EXPECT_EQ(PasswordStore::Encode("密", TextConv(936)).size(), 4u);

  PasswordStore store;
  EXPECT_FALSE(store.Lookup("TV A"));
  store.Store("TV A", "61");
  store.Store("TV B", "");
  EXPECT_EQ(store.Lookup("TV A"), "61");
  EXPECT_FALSE(store.Lookup("TV B"));  // empty counts as none
  store.Remove("TV A");
  EXPECT_FALSE(store.Lookup("TV A"));
}

// The fixture's renderers with a push whose passwords come from a store.
struct PasswordFixture {
  PasswordFixture() {
    MediaPushOptions o;
    o.local_address = [](std::string_view) { return std::string("10.0.0.5"); };
    o.password = [this](const std::string& r) { return store.Lookup(r); };
    o.push_pause = o.stop_pause = std::chrono::milliseconds(0);
    push = std::make_unique<MediaPush>(f.state, f.playback, f.controller, f.sink, f.conv, o);
    prompt = std::make_unique<PasswordPrompt>(f.state, f.controller, store, *push, f.conv);
  }
  int SetUris() const {
    int n = 0;
    for (const std::string& c : f.library.calls) n += c.starts_with("SetCustomURI") ? 1 : 0;
    return n;
  }
  PushFixture f;
  PasswordStore store;
  std::unique_ptr<MediaPush> push;
  std::unique_ptr<PasswordPrompt> prompt;
};

TEST(PasswordPrompt, StoredScrambledAndThePushRepeated) {
  PasswordFixture p;
  std::string clip = p.f.MakeFile("clip.mp4", 100);
  ASSERT_EQ(p.push->StreamTo("TV A", clip), PushOutcome::kPushed);
  ASSERT_EQ(p.SetUris(), 1);
  EXPECT_EQ(p.f.library.metadata.back().find("upnp:password"), std::string::npos);

  // The 401: one dialog; a second 401 while it is open opens none.
  EXPECT_TRUE(p.prompt->OnPasswordNeeded());
  EXPECT_FALSE(p.prompt->OnPasswordNeeded());
  EXPECT_EQ(p.prompt->OnClosed(true, "a"), PushOutcome::kPushed);
  EXPECT_FALSE(p.prompt->is_open());
  EXPECT_EQ(p.SetUris(), 2);
  EXPECT_EQ(p.f.library.calls.back(),
            "SetCustomURI http://10.0.0.5:56789/_63_00_6C_00_69_00_70_00.mp4");
  const std::string& meta = p.f.library.metadata.back();
  EXPECT_NE(meta.find("<upnp:password>61</upnp:password></item>"), std::string::npos) << meta;
  EXPECT_EQ(p.store.Lookup("TV A"), "61");

  // Every later push to that renderer carries it; another renderer's not.
  ASSERT_EQ(p.push->MirrorTo("TV A"), PushOutcome::kPushed);
  EXPECT_NE(p.f.library.metadata.back().find("<upnp:password>61</upnp:password>"),
            std::string::npos);
  ASSERT_EQ(p.push->MirrorTo("电视 B"), PushOutcome::kPushed);
  EXPECT_EQ(p.f.library.metadata.back().find("upnp:password"), std::string::npos);

  // A 401 from B while on the mirroring stream: the password repeats the
  // mirroring push.
  EXPECT_TRUE(p.prompt->OnPasswordNeeded());
  EXPECT_EQ(p.prompt->OnClosed(true, "secret12"), PushOutcome::kPushed);
  EXPECT_NE(p.f.library.calls.back().find("plimmirror"), std::string::npos);
  EXPECT_EQ(p.store.Lookup("电视 B"), PasswordStore::Encode("secret12", p.f.conv));

  // Cancel or an empty field: nothing pushed, the password stays removed.
  const int before = p.SetUris();
  EXPECT_TRUE(p.prompt->OnPasswordNeeded());
  EXPECT_EQ(p.prompt->OnClosed(false, "typed"), PushOutcome::kBadPath);
  EXPECT_TRUE(p.prompt->OnPasswordNeeded());
  EXPECT_EQ(p.prompt->OnClosed(true, ""), PushOutcome::kBadPath);
  EXPECT_EQ(p.SetUris(), before);
  EXPECT_FALSE(p.store.Lookup("电视 B"));
  EXPECT_EQ(p.store.Lookup("TV A"), "61");
}

TEST(UrlDialogState, RetargetAndPush) {
  PasswordFixture p;
  UrlDialogState url;
  EXPECT_TRUE(url.Open("TV A"));
  EXPECT_FALSE(url.Open("电视 B"));  // retargets the open one
  EXPECT_EQ(url.target(), "电视 B");
  EXPECT_EQ(url.Close(true, "http://10.0.0.2:8000/clip.mp4", *p.push), PushOutcome::kPushed);
  EXPECT_FALSE(url.is_open());
  EXPECT_EQ(p.f.Selected(), "电视 B");
  EXPECT_EQ(p.f.library.calls.back(), "SetCustomURI http://10.0.0.2:8000/clip.mp4");
  EXPECT_NE(p.f.library.metadata.back().find("<dc:title>WebMovie</dc:title>"), std::string::npos);
  EXPECT_EQ(p.push->media_file_name(), "//10.0.0.2:8000/clip.mp4");

  // Not confirmed, empty, unusable text, or a vanished renderer: nothing is
  // pushed and the pushed media stays as it was.
  const size_t calls = p.f.library.calls.size();
  EXPECT_TRUE(url.Open("TV A"));
  EXPECT_EQ(url.Close(false, "http://x/a.mp4", *p.push), PushOutcome::kBadPath);
  EXPECT_TRUE(url.Open("TV A"));
  EXPECT_EQ(url.Close(true, "", *p.push), PushOutcome::kBadPath);
  EXPECT_TRUE(url.Open("TV A"));
  EXPECT_EQ(url.Close(true, "not a url", *p.push), PushOutcome::kBadPath);
  EXPECT_TRUE(url.Open("TV Gone"));
  EXPECT_EQ(url.Close(true, "http://x/a.mp4", *p.push), PushOutcome::kNoRenderer);
  EXPECT_EQ(p.f.library.calls.size(), calls);
  EXPECT_EQ(p.push->media_path(), "http://10.0.0.2:8000/clip.mp4");
  EXPECT_EQ(p.f.Selected(), "电视 B");

  // A local path from a file manager's URL, to another renderer: the first
  // is stopped (it is playing) and the file goes out from the media server.
  std::string clip = p.f.MakeFile("a b.mp4", 10);
  p.f.state.transport_state = 2;
  EXPECT_TRUE(url.Open("TV A"));
  std::string file_url = "file://" + clip;
  file_url.replace(file_url.find(' '), 1, "%20");
  EXPECT_EQ(url.Close(true, file_url, *p.push), PushOutcome::kPushed);
  EXPECT_EQ(p.f.library.calls[calls], "Stop");
  EXPECT_EQ(p.f.library.calls.back(), "SetCustomURI http://10.0.0.5:56789/_61_00_20_00_62_00.mp4");
  EXPECT_EQ(p.push->media_path(), clip);
}

TEST(UrlDialogState, Caption) {
  StringTable strings;
  strings.Build(1033, 65001, {});
  TextConv conv(65001);
  EXPECT_EQ(UrlDialogCaption(strings, conv, "TV A"), "Paste media URL to TV A");
  StringTable zh;
  zh.Build(2052, 65001, {});
  EXPECT_EQ(UrlDialogCaption(zh, conv, "电视 B"), "粘贴媒体网址到 电视 B");
}

}  // namespace
}  // namespace kv
