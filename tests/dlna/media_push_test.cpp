/*
 * Tests MediaPush through PushFixture, checking what a renderer would receive. The first part
 * covers the text helpers: network URL detection, DIDL-Lite metadata and its size cap, and the
 * file dialog filter. The middle covers StreamTo, MirrorTo, ShellRequest and PushMedia, comparing
 * the recorded library calls, metadata, served paths, peers and window messages. The last part
 * covers timer polling and the mirroring format choice, fed through UpnpDelegate callbacks. Tests
 * steer behaviour by writing f.state and f.playback directly. The order Stop, SetMR,
 * GetProtocolInfo, SetCustomURI is part of what is checked.
 */
#include "dlna/media_push.h"

#include <gtest/gtest.h>

#include <thread>

#include "dlna/media_push_test_support.h"
#include "dlna/upnp_delegate.h"
#include "mediaserver/dlna_features.h"
#include "mediaserver/dlna_test_files.h"
#include "mediaserver/http_server.h"

namespace kv {
namespace {

using testing::PushFixture;

const std::string kHead =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
    "<item id=\"1\" parentID=\"-1\" restricted=\"false\">";
const std::string kController = "<upnp:controller>KorvelSender for Windows</upnp:controller>";

// The res and extra arguments land after the title, so a password passed as extra ends up just
// before </item>.
std::string Didl(const std::string& cls, const std::string& title, const std::string& res,
                 const std::string& extra = "") {
  return kHead + "<upnp:class>" + cls + "</upnp:class>" + kController + "<dc:title>" + title +
         "</dc:title>" + res + extra + "</item></DIDL-Lite>";
}

TEST(MediaPushText, NetworkUrlPrefixesAreCaseSensitive) {
  struct Case {
    const char* path;
    int want;
  } cases[] = {{"http://host/a.mp4", 1}, {"mms://host/x", 1}, {"rtsp://cam/1", 1},
               {"rtmp://live/s", 1},     {"RTSP://cam/1", 0}, {"https://host/a.mp4", 1},
               {"/home/u/http://x", 0},  {"http:/host", 0},   {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(IsNetworkUrl(c.path), c.want) << c.path;
}

// BuildMetadata takes the class, a default MIME type, the title, the URI, the size and an optional
// password. A size of 0 or -1 leaves out the size attribute. The MIME type comes from the title's
// extension, lower-cased, so "P.PNG" gives image/png although the default is image/jpeg. An
// unknown extension falls back to the default.
TEST(MediaPushText, MetadataOfEachKindExactly) {
  struct Case {
    const char* what;
    std::optional<std::string> got;
    std::string want;
  } cases[] = {
      {"video with size",
       BuildMetadata("object.item.videoItem.movie", "video/mpeg", "a.mp4",
                     "http://192.168.1.7:56789/_61_00.mp4", 1234, std::nullopt),
       Didl("object.item.videoItem.movie", "a.mp4",
            "<res protocolInfo=\"http-get:*:video/mp4:*\" size=\"1234\">"
            "http://192.168.1.7:56789/_61_00.mp4</res>")},
      {"audio, zero bytes: no size",
       BuildMetadata("object.item.audioItem.music", "audio/mpeg", "s.mp3",
                     "http://10.0.0.5:56789/_73_00.mp3", 0, std::nullopt),
       Didl(
           "object.item.audioItem.music", "s.mp3",
           "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://10.0.0.5:56789/_73_00.mp3</res>")},
      {"unknown extension takes the default type",
       BuildMetadata("object.item.videoItem.movie", "video/mpeg", "WebMovie",
                     "http://host/stream?id=1", 0, std::nullopt),
       Didl("object.item.videoItem.movie", "WebMovie",
            "<res protocolInfo=\"http-get:*:video/mpeg:*\">http://host/stream?id=1</res>")},
      {"photo, upper-case extension looked up lower-case",
       BuildMetadata("object.item.imageItem.photo", "image/jpeg", "P.PNG",
                     "http://10.0.0.5:56789/_50_00.PNG", 99, std::nullopt),
       Didl("object.item.imageItem.photo", "P.PNG",
            "<res protocolInfo=\"http-get:*:image/png:*\" size=\"99\">"
            "http://10.0.0.5:56789/_50_00.PNG</res>")},
      {"mirroring",
       BuildMetadata("object.item.videoItem.movie", "video/flv", "KorvelMirroring",
                     "http://10.0.0.5:55550/plimmirror-760ba1810b647cb0.flv", 2147483647,
                     std::nullopt),
       Didl("object.item.videoItem.movie", "KorvelMirroring",
            "<res protocolInfo=\"http-get:*:video/flv:*\" size=\"2147483647\">"
            "http://10.0.0.5:55550/plimmirror-760ba1810b647cb0.flv</res>")},
      {"password element just before </item>",
       BuildMetadata("object.item.videoItem.movie", "video/mpeg", "a.mp4", "http://h:1/_61_00.mp4",
                     -1, std::string("6D617064")),
       Didl("object.item.videoItem.movie", "a.mp4",
            "<res protocolInfo=\"http-get:*:video/mp4:*\">http://h:1/_61_00.mp4</res>",
            "<upnp:password>6D617064</upnp:password>")},
      {"title, URI and password escaped",
       BuildMetadata("object.item.videoItem.movie", "video/mpeg", "Tom & Jerry <\"1\">'s.mp4",
                     "http://h/a.mp4?x=1&y='2'", 0, std::string("<&>")),
       Didl("object.item.videoItem.movie", "Tom &amp; Jerry &lt;&quot;1&quot;&gt;&apos;s.mp4",
            "<res protocolInfo=\"http-get:*:video/mpeg:*\">"
            "http://h/a.mp4?x=1&amp;y=&apos;2&apos;</res>",
            "<upnp:password>&lt;&amp;&gt;</upnp:password>")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got) << c.what;
    EXPECT_EQ(*c.got, c.want) << c.what;
  }
}

TEST(MediaPushText, OverlongMetadataIsShortenedOrRefused) {
  // A long title is cut to fit, never inside a character or an entity.
  std::string title;
  // Each repeat is a three-byte UTF-8 character plus "&", which escapes to five bytes: 8 bytes per
  // repeat, 3200 in all. The result must land within 8 bytes of the cap, that is, within one unit
  // of a cut made on a unit boundary.
  for (int i = 0; i < 400; ++i) title += "电&";
  std::optional<std::string> m =
      BuildMetadata("object.item.videoItem.movie", "video/mpeg", title, "http://h/a.mp4", 5, {});
  ASSERT_TRUE(m);
  EXPECT_LE(m->size(), kMaxMetadataBytes);
  EXPECT_GT(m->size(), kMaxMetadataBytes - 8);
  // 10 is the length of "<dc:title>".
  size_t start = m->find("<dc:title>") + 10;
  std::string cut = m->substr(start, m->find("</dc:title>") - start);
  EXPECT_TRUE(cut.ends_with("电&amp;") || cut.ends_with("电")) << cut.substr(cut.size() - 12);
  EXPECT_TRUE(m->ends_with("</res></item></DIDL-Lite>"));
  // A URI that cannot fit even with an empty title is refused.
  EXPECT_FALSE(BuildMetadata("object.item.videoItem.movie", "video/mpeg", "t",
                             "http://h/" + std::string(500, '&'), 0, {}));
}

TEST(MediaPushText, FileDialogFilter) {
  // Each "label|pattern" pair becomes "label (patterns)". Semicolons in a pattern become spaces,
  // pairs are joined by ";;", and "*.*" becomes "*".
  EXPECT_EQ(FileDialogFilter("All Media files(*.*)|*.*||"), "All Media files(*.*) (*)");
  EXPECT_EQ(FileDialogFilter("所有媒体文件(*.*)|*.*||"), "所有媒体文件(*.*) (*)");
  EXPECT_EQ(FileDialogFilter("Video|*.mp4;*.mkv|Audio|*.mp3||"),
            "Video (*.mp4 *.mkv);;Audio (*.mp3)");
  EXPECT_EQ(FileDialogFilter(""), "");
}

TEST(MediaPush, LocalVideoPushAsTheRendererSeesIt) {
  PushFixture f;
  std::string path = f.MakeFile("a.mp4", 1234);
  EXPECT_EQ(f.push->StreamTo("TV A", path), PushOutcome::kPushed);
  // peers gets the renderer's IP, taken from its record.
  EXPECT_EQ(f.peers, std::vector<std::string>{"192.168.1.20"});
  // First push: the selection changed and the last push was no media push,
  // so the (never addressed) renderer is told to stop first.
  EXPECT_EQ(f.library.calls,
            (std::vector<std::string>{"Stop", "SetMR TV A",
                                      "SetCustomURI http://192.168.1.7:56789/_61_00.mp4"}));
  // A local file's res carries a DLNA fourth field instead of "*", unlike bare BuildMetadata.
  EXPECT_EQ(f.library.metadata[0],
            Didl("object.item.videoItem.movie", "a.mp4",
                 "<res protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                 "DLNA.ORG_FLAGS=01700000000000000000000000000000\" size=\"1234\">"
                 "http://192.168.1.7:56789/_61_00.mp4</res>"));
  EXPECT_EQ(f.served, std::vector<std::string>{path});
  EXPECT_EQ(f.push->media_path(), path);
  EXPECT_EQ(f.push->media_file_name(), "a.mp4");
  EXPECT_EQ(f.Selected(), "TV A");
  // One push is counted. play_state 0 means no play result has arrived yet, and the message is
  // sent directly because the push ran on the test's own thread.
  EXPECT_EQ(f.playback.push_counter, 1);
  EXPECT_EQ(f.state.transport_state, 1);
  EXPECT_EQ(f.state.media_push, 1);
  EXPECT_EQ(f.state.play_state, 0);
  EXPECT_EQ(f.sink.Calls(), std::vector<std::string>{"send 1037"});
}

// kFile is the fourth field for non-picture files and kPicture the one for pictures.
const std::string kFile =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
const std::string kPicture =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000";

TEST(MediaPush, KindsSizesAndNames) {
  PushFixture f;
  struct Case {
    std::string file;
    size_t size;
    std::string url;
    std::string cls;
    std::string res_type;  // the protocolInfo after "http-get:*:"
    std::string bytes;     // the file's content ("": `size` bytes of x)
  } cases[] = {
      {"empty.mp3", 0, "http://10.0.0.5:56789/_65_00_6D_00_70_00_74_00_79_00.mp3",
       "object.item.audioItem.music", "audio/mpeg:" + kFile, ""},
      {"Tom & Jerry.mkv", 3,
       "http://10.0.0.5:56789/"
       "_54_00_6F_00_6D_00_20_00_26_00_20_00_4A_00_65_00_72_00_72_00_79_00.mkv",
       "object.item.videoItem.movie", "video/x-matroska:" + kFile, ""},
      {"电影.JPG", 2, "http://10.0.0.5:56789/_35_75_71_5F.JPG", "object.item.imageItem.photo",
       "image/jpeg:" + kPicture, ""},
      // A real picture header: its profile by its size, as the server says.
      {"big.jpg", test::Jpeg(1920, 1080).size(), "http://10.0.0.5:56789/_62_00_69_00_67_00.jpg",
       "object.item.imageItem.photo", "image/jpeg:DLNA.ORG_PN=JPEG_LRG;" + kPicture,
       test::Jpeg(1920, 1080)},
      {"tone.mp3", test::Mp3(true, 1).size(), "http://10.0.0.5:56789/_74_00_6F_00_6E_00_65_00.mp3",
       "object.item.audioItem.music", "audio/mpeg:DLNA.ORG_PN=MP3;" + kFile, test::Mp3(true, 1)},
  };
  for (const Case& c : cases) {
    std::string path = f.MakeFile(c.file, c.size);
    // Real header bytes replace the filler so the feature detection finds a profile (JPEG_LRG,
    // MP3).
    if (!c.bytes.empty()) std::ofstream(path, std::ios::binary) << c.bytes;
    // This is what the file server would report for the same file; the third argument says whether
    // the name is a picture.
    dlna_features::FileFeatures served =
        dlna_features::FeaturesOfPath(path, c.file, media_http::IsPictureName(c.file));
    ASSERT_EQ(f.push->StreamTo("电视 B", path), PushOutcome::kPushed) << c.file;
    ASSERT_EQ(f.library.calls.back(), "SetCustomURI " + c.url);
    const std::string& m = f.library.metadata.back();
    EXPECT_NE(m.find("<upnp:class>" + c.cls + "</upnp:class>"), std::string::npos) << m;
    // The same fourth field the media file server answers for the file.
    EXPECT_EQ(c.res_type.substr(c.res_type.find(':') + 1), served.fourth_field);
    std::string res = "<res protocolInfo=\"http-get:*:" + c.res_type + "\"" +
                      (c.size ? " size=\"" + std::to_string(c.size) + "\"" : "") + ">";
    EXPECT_NE(m.find(res), std::string::npos) << m;
    std::string title = c.file == "Tom & Jerry.mkv" ? "Tom &amp; Jerry.mkv" : c.file;
    EXPECT_NE(m.find("<dc:title>" + title + "</dc:title>"), std::string::npos) << m;
    EXPECT_EQ(f.served.back(), path);
  }
  // Same renderer each time: only the first push stopped anything.
  EXPECT_EQ(std::count(f.library.calls.begin(), f.library.calls.end(), "Stop"), 1);
  EXPECT_EQ(f.playback.push_counter, 5);
}

TEST(MediaPush, NotAValidMediaFileAndVanishedRenderer) {
  PushFixture f;
  std::string text = f.MakeFile("notes.txt", 10);
  // The renderer exists but the file is not media. In this test no outcome issues any library
  // call, counts a push or sets media_path.
  EXPECT_EQ(f.push->StreamTo("TV A", text), PushOutcome::kNotMedia);
  std::string video = f.MakeFile("v.avi", 10);
  EXPECT_EQ(f.push->StreamTo("TV Gone", video), PushOutcome::kNoRenderer);
  EXPECT_EQ(f.push->MirrorTo("TV Gone"), PushOutcome::kNoRenderer);
  EXPECT_TRUE(f.library.calls.empty());
  EXPECT_TRUE(f.mirrored_to.empty()) << "nobody agreed without a push";
  EXPECT_EQ(f.playback.push_counter, 0);
  EXPECT_EQ(f.push->media_path(), "");
  // No controller (during a refresh): nothing either.
  f.controller.Shutdown();
  EXPECT_NE(f.push->MirrorTo("TV A"), PushOutcome::kPushed);
  EXPECT_TRUE(f.library.calls.empty());
}

TEST(MediaPush, MirroringAndTheStopRuleOfTheMenu) {
  PushFixture f;
  // mirror_client is set beforehand so the test can check that a mirroring push clears it.
  f.state.mirror_client = 1;
  EXPECT_EQ(f.push->MirrorTo("TV A"), PushOutcome::kPushed);
  const std::string url = "http://192.168.1.7:55551/plimmirror-760ba1810b647cb0.flv";
  // Mirroring asks for the protocol list between SetMR and SetCustomURI, and it is served from
  // port 55551 rather than 56789.
  EXPECT_EQ(f.library.calls, (std::vector<std::string>{"Stop", "SetMR TV A", "GetProtocolInfo",
                                                       "SetCustomURI " + url}));
  EXPECT_EQ(f.library.metadata[0],
            Didl("object.item.videoItem.movie", "KorvelMirroring",
                 "<res protocolInfo=\"http-get:*:video/flv:DLNA.ORG_OP=00;DLNA.ORG_CI=0;"
                 "DLNA.ORG_FLAGS=0D700000000000000000000000000000\" size=\"2147483647\">" +
                     url + "</res>"));
  // A mirroring push clears media_push and hands no file to the file server.
  EXPECT_EQ(f.state.media_push, 0);
  EXPECT_EQ(f.state.mirror_client, 0);
  EXPECT_TRUE(f.served.empty());
  // The renderer's host may watch from now on.
  EXPECT_EQ(f.mirrored_to, std::vector<std::string>{"192.168.1.20"});

  // The same renderer again, while it plays: pushed again without a Stop.
  f.state.transport_state = 2;
  f.library.calls.clear();
  f.push->MirrorTo("TV A");
  EXPECT_EQ(f.library.calls,
            (std::vector<std::string>{"SetMR TV A", "GetProtocolInfo", "SetCustomURI " + url}));

  // Another renderer after the mirroring stream: the first one stops even
  // when its transport state already reads stopped.
  f.state.transport_state = 0;
  f.library.calls.clear();
  std::string video = f.MakeFile("v.mp4", 1);
  f.push->StreamTo("电视 B", video);
  ASSERT_FALSE(f.library.calls.empty());
  EXPECT_EQ(f.library.calls[0], "Stop");
  EXPECT_EQ(f.library.calls[1], "SetMR 电视 B");

  // A media push on B, transport stopped, then back to A: no Stop.
  f.state.transport_state = 0;
  f.library.calls.clear();
  f.push->MirrorTo("TV A");
  EXPECT_EQ(f.library.calls[0], "SetMR TV A");
}

TEST(MediaPush, PasswordGoesToTheSelectedRendererOnly) {
  PushFixture f;
  // The password is attached only when the selected renderer is the one named in password_for.
  f.password_for = "TV A";
  f.password = "6D";
  f.push->MirrorTo("TV A");
  EXPECT_NE(f.library.metadata.back().find("<upnp:password>6D</upnp:password></item>"),
            std::string::npos);
  f.push->MirrorTo("电视 B");
  EXPECT_EQ(f.library.metadata.back().find("password"), std::string::npos);
}

TEST(MediaPush, ShellRequests) {
  PushFixture f;
  std::string video = f.MakeFile("clip.mkv", 7);
  std::string text = f.MakeFile("notes.txt", 7);
  struct Case {
    std::string renderer, path;
    PushOutcome want;
    std::string last_call;  // empty: nothing called
  } cases[] = {
      {"TV A", "clip.mkv", PushOutcome::kBadPath, ""},  // relative: no folder to serve
      {"TV A", "RTSP://cam/1", PushOutcome::kBadPath, ""},
      {"TV Gone", video, PushOutcome::kNoRenderer, ""},
      {"TV A", text, PushOutcome::kNotMedia, ""},
      {"TV A", video, PushOutcome::kPushed,
       "SetCustomURI http://192.168.1.7:56789/_63_00_6C_00_69_00_70_00.mkv"},
      {"TV A", "http://example.test/live.m3u8", PushOutcome::kPushed,
       "SetCustomURI http://example.test/live.m3u8"},
      {"TV A", "\\screenmirroring$", PushOutcome::kPushed,
       "SetCustomURI http://192.168.1.7:55551/plimmirror-760ba1810b647cb0.flv"},
      {"TV A", "/media/\\ScreenMirroring$", PushOutcome::kNotMedia, ""},
  };
  for (const Case& c : cases) {
    f.library.calls.clear();
    EXPECT_EQ(f.push->ShellRequest(c.renderer, c.path), c.want) << c.path;
    EXPECT_EQ(f.library.calls.empty() ? "" : f.library.calls.back(), c.last_call) << c.path;
  }
  // metadata[1] is the URL push. Its title is WebMovie, its type comes from the .m3u8 extension,
  // it uses OP=00 and it has no size.
  EXPECT_EQ(f.library.metadata[1], Didl("object.item.videoItem.movie", "WebMovie",
                                        "<res protocolInfo=\"http-get:*:video/m3u8:"
                                        "DLNA.ORG_OP=00;DLNA.ORG_CI=0;"
                                        "DLNA.ORG_FLAGS=01700000000000000000000000000000\">"
                                        "http://example.test/live.m3u8</res>"));
  // The URL's file name is its last segment; a dropped request changes
  // neither the selection nor the pushed media.
  EXPECT_EQ(f.Selected(), "TV A");
  EXPECT_EQ(f.push->media_file_name(), "live.m3u8");
  // A refused shell request leaves the selection and media path as the earlier push set them.
  f.push->ShellRequest("电视 B", text);
  EXPECT_EQ(f.Selected(), "TV A");
  EXPECT_EQ(f.push->media_path(), "http://example.test/live.m3u8");
}

TEST(MediaPush, ShellStopRule) {
  PushFixture f;
  std::string video = f.MakeFile("v.mp4", 7);
  // Mirroring to A ended (transport stopped): a request for B does not stop A.
  f.push->ShellRequest("TV A", "\\ScreenMirroring$");
  f.state.transport_state = 0;
  f.library.calls.clear();
  // Unlike the menu rule, the shell stops the old renderer only while its transport plays, so
  // ending a mirroring push does not force a Stop.
  f.push->ShellRequest("电视 B", video);
  EXPECT_EQ(f.library.calls.front(), "SetMR 电视 B");
  // B plays: the same renderer again, no Stop; another renderer, Stop first.
  f.state.transport_state = 2;
  f.library.calls.clear();
  f.push->ShellRequest("电视 B", video);
  EXPECT_EQ(f.library.calls.front(), "SetMR 电视 B");
  f.state.transport_state = 2;
  f.library.calls.clear();
  f.push->ShellRequest("TV A", video);
  EXPECT_EQ(f.library.calls.front(), "Stop");
}

TEST(MediaPush, MessageIsPostedFromOtherThreads) {
  PushFixture f;
  std::string video = f.MakeFile("v.mp4", 7);
  // Run from another thread, the same push posts message 1037 instead of sending it.
  std::thread([&] { f.push->ShellRequest("TV A", video); }).join();
  EXPECT_EQ(f.sink.Calls(), std::vector<std::string>{"post 1037"});
}

TEST(MediaPush, UnencodableNamesPushNothing) {
  PushFixture f;
  std::string longname = f.MakeFile(std::string(200, 'n') + ".mp4", 7);  // > 1023 bytes encoded
  EXPECT_EQ(f.push->StreamTo("TV A", longname), PushOutcome::kUnusable);
  EXPECT_EQ(std::count(f.library.calls.begin(), f.library.calls.end(), "SetMR TV A"), 0);
  EXPECT_EQ(f.playback.push_counter, 0);
  // An escaped URL too long for the metadata is also kUnusable, and nothing is counted.
  EXPECT_EQ(f.push->ShellRequest("TV A", "http://h/" + std::string(600, '&') + ".mp4"),
            PushOutcome::kUnusable);
  EXPECT_EQ(f.playback.push_counter, 0);
}

TEST(MediaPush, PhotoPreparationReplacesTheServedFile) {
  PushFixture f;
  std::string photo = f.MakeFile("p.png", 7);
  std::string prepared = f.MakeFile("kv_photo.jpg", 11);
  // This test builds its own MediaPush: the local address is fixed, served paths are recorded, and
  // prepare_photo checks its arguments and returns another file. Zero pauses keep the test from
  // waiting.
  MediaPushOptions o;
  o.local_address = [](std::string_view) { return std::string("10.0.0.5"); };
  o.set_served_media_path = [&](const std::string& p) { f.served.push_back(p); };
  o.prepare_photo = [&](const std::string& p, int64_t size, int angle) {
    EXPECT_EQ(p, photo);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(angle, 90);
    return prepared;
  };
  o.push_pause = o.stop_pause = std::chrono::milliseconds(0);
  MediaPush push(f.state, f.playback, f.controller, f.sink, f.conv, o);
  {
    // push_lock is held around the selection and PushMedia, and renderer_list_lock is taken inside
    // it only while the name is set.
    std::lock_guard lock(f.state.push_lock);
    {
      std::lock_guard list(f.state.renderer_list_lock);
      f.controller.SetSelectedName("TV A");
    }
    push.SetMediaPath(photo, "p.png");
    ASSERT_TRUE(push.PushMedia(90));
  }
  // The original path is served first and then replaced by the prepared one. The URL and the
  // 11-byte size come from the prepared file.
  EXPECT_EQ(f.served, (std::vector<std::string>{photo, prepared}));
  EXPECT_EQ(
      f.library.calls.back(),
      "SetCustomURI http://10.0.0.5:56789/_6B_00_76_00_5F_00_70_00_68_00_6F_00_74_00_6F_00.jpg");
  EXPECT_NE(f.library.metadata.back().find("size=\"11\""), std::string::npos);
  EXPECT_EQ(f.playback.rotation_angle, 90);
}

// OnTimer1 polls only when play_state is 1, the transport plays and a player exists. Each tick
// queries GetPositionInfo and shows the position. Every tenth tick updates the resume point
// instead and resets the counter: nine ticks leave 9, the tenth leaves 0.
TEST(MediaPushTimers, PollOnlyWhilePlayingWithAController) {
  PushFixture f;
  std::string video = f.MakeFile("v.mp4", 7);
  f.push->StreamTo("TV A", video);
  f.library.calls.clear();
  std::vector<std::string> seen;
  PlayerTimerHooks player;
  player.exists = true;
  player.show_position = [&](uint64_t pos, uint64_t dur) {
    seen.push_back("show " + std::to_string(pos) + "/" + std::to_string(dur));
  };
  player.update_resume = [&](const std::string& path, uint64_t pos) {
    seen.push_back("resume " + path + " " + std::to_string(pos));
  };
  player.advance_photo_show = [&] { seen.push_back("next photo"); };
  player.refresh_buttons = [&] { seen.push_back("buttons"); };

  // Play state 0 (push issued, no play result yet), or no play controller.
  f.push->OnTimer1(player);
  f.push->OnTimer2(player);
  f.state.play_state = 1;
  f.state.transport_state = 2;
  PlayerTimerHooks absent;
  f.push->OnTimer1(absent);
  f.push->OnTimer2(absent);
  EXPECT_TRUE(f.library.calls.empty());
  EXPECT_TRUE(seen.empty());

  f.playback.position_s = 42;
  f.playback.duration_s = 600;
  for (int i = 0; i < 9; ++i) f.push->OnTimer1(player);
  EXPECT_EQ(f.push->seconds_counter(), 9);
  EXPECT_EQ(seen.back(), "show 42/600");
  f.push->OnTimer1(player);
  EXPECT_EQ(seen.back(), "resume " + video + " 42");
  EXPECT_EQ(f.push->seconds_counter(), 0);
  EXPECT_EQ(std::count(f.library.calls.begin(), f.library.calls.end(), "GetPositionInfo"), 10);

  // A pending seek skips the position query; a pause holds the counter.
  f.library.calls.clear();
  seen.clear();
  // A pending seek skips the query entirely. transport_state 3 neither advances nor resets the
  // counter.
  f.playback.pending_seeks = 1;
  f.state.transport_state = 3;
  f.push->OnTimer1(player);
  EXPECT_TRUE(f.library.calls.empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(f.push->seconds_counter(), 0);

  // OnTimer2 still asks for the transport state and refreshes the buttons while a seek is pending.
  f.push->OnTimer2(player);
  EXPECT_EQ(f.library.calls, std::vector<std::string>{"GetTransportInfo"});
  EXPECT_EQ(seen, std::vector<std::string>{"buttons"});

  // The exiting state clears the counter.
  f.playback.pending_seeks = 0;
  f.state.transport_state = 2;
  f.push->OnTimer1(player);
  EXPECT_EQ(f.push->seconds_counter(), 1);
  // play_state -1 resets the counter.
  f.state.play_state = -1;
  f.push->OnTimer1(player);
  EXPECT_EQ(f.push->seconds_counter(), 0);
}

TEST(MediaPushTimers, PhotoShowAndNetworkUrls) {
  PushFixture f;
  int photos = 0, resumes = 0;
  PlayerTimerHooks player;
  player.exists = true;
  player.advance_photo_show = [&] { ++photos; };
  player.update_resume = [&](const std::string&, uint64_t) { ++resumes; };
  f.push->StreamTo("TV A", f.MakeFile("p.gif", 3));
  f.state.play_state = 1;
  f.state.transport_state = 2;
  // For a picture, every tenth of the 20 ticks advances the photo show, twice in all. The URL and
  // mirroring rounds below add no photo steps and no resume updates.
  for (int i = 0; i < 20; ++i) f.push->OnTimer1(player);
  EXPECT_EQ(photos, 2);
  f.push->ShellRequest("TV A", "http://h/movie.mp4");
  f.state.play_state = 1;
  f.state.transport_state = 2;
  for (int i = 0; i < 20; ++i) f.push->OnTimer1(player);
  f.push->MirrorTo("TV A");
  f.state.play_state = 1;
  f.state.transport_state = 2;
  for (int i = 0; i < 20; ++i) f.push->OnTimer1(player);
  EXPECT_EQ(photos, 2);
  EXPECT_EQ(resumes, 0);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The mirroring push asks a renderer's protocol list once, sends the form it
// accepts, and on a refusal the other form once; the library's answers are
// played by hand here as they would arrive on its threads.
TEST(MirrorFormatChoice, AskedOnceThenOtherFormOnceOnRefusal) {
  // The delegate's callbacks are called by hand. The controller's format cache is passed as the
  // context of a mirroring push.
  PushFixture f;
  StringTable strings;
  UpnpDelegate delegate(f.controller, f.playback, f.sink, strings);
  MirrorFormats& formats = f.controller.mirror_formats();
  const DeviceData a = testing::Record("TV A", PushFixture::kUdnA, "192.168.1.20");
  const std::string flv = "SetCustomURI http://192.168.1.7:55551/plimmirror-760ba1810b647cb0.flv";
  const std::string ts = "SetCustomURI http://192.168.1.7:55551/plimmirror-760ba1810b647cb0.ts";
  auto tips = [&] { return f.sink.Count(WindowMessage::kTip); };

  // No answer in time: FLV. The late answer is kept and used from then on.
  f.state.media_push = 1;  // nothing mirrored before: no Stop
  f.push->MirrorTo("TV A");
  // The answer has not arrived when MirrorTo waits, so FLV is sent. The late answer below is
  // cached, so the next push skips GetProtocolInfo and sends the transport stream.
  EXPECT_EQ(f.library.calls, (std::vector<std::string>{"SetMR TV A", "GetProtocolInfo", flv}));
  delegate.OnGetProtocolInfoResult(
      0, a, "http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO", &formats);
  f.library.calls.clear();
  f.push->MirrorTo("TV A");
  EXPECT_EQ(f.library.calls, (std::vector<std::string>{"SetMR TV A", ts}));
  EXPECT_NE(f.library.metadata.back().find("http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD"),
            std::string::npos);

  // Refused: the other form once; refused again: no third try, the user is told.
  f.library.calls.clear();
  // A refusal with the format context retries once with the other form without telling the user. A
  // second refusal retries nothing and counts one tip message.
  delegate.OnSetAVTransportURIResult(714, a, &formats);
  EXPECT_EQ(f.library.calls, std::vector<std::string>{flv});
  EXPECT_EQ(tips(), 0);
  EXPECT_NE(f.library.metadata.back().find("video/flv"), std::string::npos);
  delegate.OnSetAVTransportURIResult(714, a, &formats);
  EXPECT_EQ(f.library.calls, std::vector<std::string>{flv});
  EXPECT_EQ(tips(), 1);

  // 401 asks for a password and tries nothing else; a media push's refusal
  // (no mirroring context) is not retried; the retry is accepted: Play.
  struct Case {
    int first;
    void* context;
    std::vector<std::string> then;
  } cases[] = {
      {401, &formats, {}},
      {714, nullptr, {}},
      {501, &formats, {flv, "Play"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    f.push->MirrorTo("TV A");
    f.library.calls.clear();
    delegate.OnSetAVTransportURIResult(c.first, a, c.context);
    // The success result is fed only when a retry was made; after a retry it leads to Play.
    if (!f.library.calls.empty()) delegate.OnSetAVTransportURIResult(0, a, &formats);
    EXPECT_EQ(f.library.calls, c.then);
  }
}

// A successful answer is kept as the format its list chooses. A missing service or the renderer's
// own error is kept as FLV. Timeout, unreachable and 401 keep nothing, so WaitFor with no wait
// also returns nullopt.
TEST(MirrorFormatChoice, WhichAnswersAreKept) {
  struct Case {
    int result;
    const char* sink;
    std::optional<MirrorFormat> kept;
  } cases[] = {
      {0, "http-get:*:video/mp2t:*", MirrorFormat::kTs},
      {0, "", MirrorFormat::kFlv},
      {kUpnpDmcNoService, "", MirrorFormat::kFlv},  // no ConnectionManager
      {602, "", MirrorFormat::kFlv},                // the renderer's own fault
      {kUpnpDmcTimeout, "", std::nullopt},          // asked again next time
      {kUpnpDmcUnreachable, "", std::nullopt},
      {401, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    MirrorFormats formats;
    formats.OnAnswer("u", c.result, c.sink);
    EXPECT_EQ(formats.Cached("u"), c.kept);
    EXPECT_EQ(formats.WaitFor("u", std::chrono::milliseconds(0)), c.kept);
  }
}

// FLV wins when the list is blank, or when FLV or a wildcard type appears anywhere, in any case.
// Otherwise TS needs an http-get entry of video/mp2t, or video/mpeg with no profile or an AVC_TS
// profile. Malformed entries are skipped.
TEST(MirrorFormatChoice, BySinkList) {
  struct Case {
    const char* name;
    const char* sink;
    MirrorFormat want;
  } cases[] = {
      {"no list", "", MirrorFormat::kFlv},
      {"blank", "  ", MirrorFormat::kFlv},
      {"flv", "http-get:*:video/x-flv:*", MirrorFormat::kFlv},
      {"any type", "http-get:*:*:*", MirrorFormat::kFlv},
      {"flv after ts", "http-get:*:video/mpeg:*,http-get:*:VIDEO/FLV:*", MirrorFormat::kFlv},
      {"ts only", "http-get:*:audio/mpeg:*,http-get:*:video/mp2t:*", MirrorFormat::kTs},
      {"video/mpeg, no profile", "http-get:*:video/mpeg:*", MirrorFormat::kTs},
      {"avc ts profile",
       " http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO;DLNA.ORG_OP=01",
       MirrorFormat::kTs},
      {"program stream profile", "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_OP=01",
       MirrorFormat::kFlv},
      {"time-stamped ts only", "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_HD_50_AC3_T",
       MirrorFormat::kFlv},
      {"ts over rtsp only", "rtsp-rtp-udp:*:video/mp2t:*", MirrorFormat::kFlv},
      {"mp4 only (nothing fits)", "http-get:*:video/mp4:*", MirrorFormat::kFlv},
      {"broken entries", ",,:::,http-get,http-get:*,http-get:*:video/mp2t", MirrorFormat::kTs},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseMirrorFormat(c.sink), c.want) << c.name;
  // The two resource names differ only in their extension.
  EXPECT_STREQ(MirroringResourceOf(MirrorFormat::kTs), "plimmirror-760ba1810b647cb0.ts");
  EXPECT_STREQ(MirroringResourceOf(MirrorFormat::kFlv), kMirroringResource);
}

// The transport stream's res element names its type and profile, so that a
// renderer that checks them takes it; the FLV one stays as it was.
TEST(MirrorFormatChoice, ResFeaturesOfBothForms) {
  // The transport stream res states video/mpeg and a profile. The FLV features leave mime empty
  // and keep the plain fourth field.
  const ResFeatures ts = ResFeaturesOf(PushKind::kMirroring, {}, kMirroringTsResource);
  EXPECT_EQ(ts.mime, "video/mpeg");
  EXPECT_EQ(ts.fourth_field,
            "DLNA.ORG_PN=AVC_TS_MP_HD_AAC_MULT5_ISO;DLNA.ORG_OP=00;DLNA.ORG_CI=0;"
            "DLNA.ORG_FLAGS=0D700000000000000000000000000000");
  const ResFeatures flv = ResFeaturesOf(PushKind::kMirroring, {}, kMirroringResource);
  EXPECT_EQ(flv.mime, "");
  EXPECT_EQ(flv.fourth_field,
            "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=0D700000000000000000000000000000");
}

}  // namespace
}  // namespace kv
