// Pushes: makes the selected renderer play a local file (served by the media
// file server), a network URL or the live mirroring stream, with DIDL-Lite
// metadata; the tray commands "Mirror screen to" and "Stream media to", the
// shell command channel's requests, and the one-second polling of position
// and transport state while a push plays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/main_window_sink.h"
#include "core/program_state.h"
#include "core/text_utils.h"
#include "dlna/mirror_formats.h"
#include "dlna/playback_state.h"
#include "dlna/renderer_controller.h"

namespace kv {

// The resource of the mirroring stream on the mirror server, as FLV and as an
// MPEG transport stream.
inline constexpr const char* kMirroringResource = "plimmirror-760ba1810b647cb0.flv";
inline constexpr const char* kMirroringTsResource = "plimmirror-760ba1810b647cb0.ts";

// The form for a renderer's ConnectionManager sink protocol list (the Sink
// value of GetProtocolInfo, comma-separated protocolInfo entries): FLV where
// an http-get entry takes FLV (or any type, "*") or where the list is empty
// or says nothing usable; MPEG-TS where an http-get entry takes a transport
// stream of 188-byte packets (video/mp2t, or video/mpeg with no profile or a
// // transport stream profile that is not time-stamped) and none takes FLV. A
// renderer that refuses the chosen form gets the other one once
// (MirrorFormats::RetryAfter).
MirrorFormat ChooseMirrorFormat(std::string_view sink);
// The resource name of a form.
const char* MirroringResourceOf(MirrorFormat format);
// The port of the media file server in pushed local URLs.
inline constexpr int kMediaServerPort = 56789;
// The special path of a shell request that asks for the mirroring stream
// (compared without regard to letter case).
inline constexpr const char* kScreenMirroringPath = "\\ScreenMirroring$";
// The metadata buffer holds 2048 bytes with its terminator.
inline constexpr size_t kMaxMetadataBytes = 2047;

// 1 when `path` begins with "http://", "https://", "mms://", "rtsp://" or
// "rtmp://" (letter case counts), else 0.
int IsNetworkUrl(std::string_view path);

// True when the file name's extension is in the video, audio or image list.
bool IsValidMediaFile(std::string_view path);

// What a push sends.
enum class PushKind { kNone, kNetworkUrl, kAudio, kVideo, kPhoto, kMirroring };

// The kind of a media path: a network URL, else audio, video, photo by the
// class lists (in that order) of its file name, else kNone.
PushKind ClassifyMediaPath(std::string_view media_path, std::string_view media_file_name);

// The MIME type of a URI: the table entry of the text after its last "."
// (lower-cased), else `default_mime`.
std::string MimeTypeForUri(std::string_view uri, std::string_view default_mime);

// What the res element's protocolInfo says besides the URI's MIME type:
// the fourth field (dlna_features.h) and, when a DLNA profile demands one,
// its MIME type in place of the table's.
struct ResFeatures {
  std::string fourth_field = "*";
  std::string mime;  // empty: by the URI's extension
};

// The DIDL-Lite metadata of one item, one line. Title, URI and password are
// XML-escaped; the size attribute appears only for a size above 0; the
// password element only when `password` holds a text. When the text would
// exceed kMaxMetadataBytes the title is shortened (never inside a character
// or an entity); nullopt when even an empty title does not make it fit.
std::optional<std::string> BuildMetadata(std::string_view upnp_class, std::string_view default_mime,
                                         std::string_view title, std::string_view uri, int64_t size,
                                         const std::optional<std::string>& password,
                                         const ResFeatures& features = {});

// The text after the last "/" of a path or URL (the whole text without one).
std::string LastSegment(std::string_view path);

// The res features of a push: for a served file those the media file server
// gives the same file (its profile read from `served_path`), for the
// mirroring stream the live stream's, for a network URL a stream's without
// byte seeks.
ResFeatures ResFeaturesOf(PushKind kind, const std::string& served_path,
                          std::string_view served_name);

// A file dialog filter of the form "Text|pattern;pattern|Text|pattern||" as
// the file dialog takes it: "Text (pattern pattern);;Text (pattern)". "*.*"
// becomes "*", so names without a dot are offered too.
std::string FileDialogFilter(std::string_view pipe_filter);

// What becomes of a shell channel request, or of a tray command.
enum class PushOutcome {
  kPushed,      // handed to the renderer
  kBadPath,     // neither an absolute path, a network URL nor the special path
  kNoRenderer,  // the renderer is not in the renderer list (or no controller)
  kNotMedia,    // a file in none of the class lists: nothing pushed
  kUnusable,    // the URL or metadata cannot be formed (too long, not UTF-8)
};

struct MediaPushOptions {
  // The local IPv4 address that goes into URLs for a renderer's address
  // (LocalAddressForPeer in the program).
  std::function<std::string(std::string_view renderer_ip)> local_address;
  // Where the media file server serves from (CHTTPServer::SetServedMediaPath).
  std::function<void(const std::string& path)> set_served_media_path;
  // The stored password (hexadecimal text) of a renderer name; nullopt when
  // none is stored. Absent: no passwords.
  std::function<std::optional<std::string>(const std::string& renderer)> password;
  // Photo preparation: returns the path to serve (the media path itself when
  // nothing was prepared). Absent: photos are pushed as they are.
  std::function<std::string(const std::string& path, int64_t size, int angle)> prepare_photo;
  // The user pushed the mirroring stream to the renderer at this address (it
  // may watch the desktop from now on): ViewerConsent::AgreePushed in the
  // program. Called on the pushing thread with the push lock held.
  std::function<void(const std::string& renderer_ip)> mirroring_pushed;
  // The waits after SetCustomURI and after a Stop before another renderer.
  std::chrono::milliseconds push_pause{500};
  std::chrono::milliseconds stop_pause{500};
  // The longest wait for a renderer's GetProtocolInfo answer before its first
  // mirroring push (FLV when none comes in time).
  std::chrono::milliseconds protocol_info_wait{1500};
  int media_port = kMediaServerPort;
  // The user-interface thread: there message 0x40D is sent, elsewhere posted.
  std::thread::id ui_thread = std::this_thread::get_id();
};

// The play controller as the timers see it (it comes later; until then the
// main window passes exists = false and no hooks).
struct PlayerTimerHooks {
  bool exists = false;
  // Timer 1: the stored position and duration, in seconds.
  std::function<void(uint64_t position_s, uint64_t duration_s)> show_position;
  // Timer 1: the photo show's next picture (message 0x40C to the player).
  std::function<void()> advance_photo_show;
  // Timer 1: the resume list learns the position of the pushed media path.
  std::function<void(const std::string& media_path, uint64_t position_s)> update_resume;
  // Timer 2: the player's buttons follow the transport state.
  std::function<void()> refresh_buttons;
};

class MediaPush {
 public:
  static constexpr int kPhotoShowSeconds = 10;

  MediaPush(ProgramState& state, PlaybackState& playback, RendererController& controller,
            MainWindowSink& window, const TextConv& conv, MediaPushOptions options);
  MediaPush(const MediaPush&) = delete;
  MediaPush& operator=(const MediaPush&) = delete;

  // --- The push inputs; written under the push lock, readable any time. ---
  void SetMediaPath(std::string media_path, std::string media_file_name);
  std::string media_path() const;
  std::string media_file_name() const;

  // --- Pushes; the caller holds the push lock and has set the selected
  // renderer name (and for PushMedia the media path and file name). Both
  // return false when nothing was handed to the renderer. ---
  bool PushMedia(int rotation_angle);
  bool PushMirroring();

  // --- Commands; each takes the push lock itself. ---
  // "Mirror screen to" a renderer name of the menu snapshot (UI thread).
  PushOutcome MirrorTo(std::string_view renderer);
  // "Stream media to" with the chosen path (UI thread). kNotMedia: show
  // "Not a valid media file!".
  PushOutcome StreamTo(std::string_view renderer, std::string_view path);
  // A shell channel request (its thread): the renderer name in the ANSI code
  // page and the path as received (UTF-8).
  PushOutcome ShellRequest(std::string_view renderer, std::string_view path);
  // The URL dialog's push (UI thread): selects the renderer as "Mirror
  // screen to" does, then pushes the given media path and file name. The
  // push inputs change only when the renderer is there.
  PushOutcome PasteUrlTo(std::string_view renderer, std::string media_path,
                         std::string media_file_name);
  // After a password was given (UI thread): under the push lock runs
  // `first`, then repeats the last push: the mirroring stream when the
  // media-push flag is 0, else the media path (angle 0) when the media file
  // name is not empty (kBadPath when it is).
  PushOutcome RepeatPush(const std::function<void()>& first);

  // --- Timers 1 and 2 (UI thread, every 1000 ms). ---
  void OnTimer1(const PlayerTimerHooks& player);
  void OnTimer2(const PlayerTimerHooks& player);
  int seconds_counter() const { return seconds_counter_.load(); }

 private:
  enum class StopRule { kMenu, kShell };
  // Under the push lock: looks the name up, makes it the selected renderer
  // and stops a differing one by `rule`. False when the name is not listed.
  bool SelectRenderer(std::string_view name, StopRule rule);
  // The state every push resets, then message 0x40D.
  void StartCycle(int media_push, int rotation_angle);
  void Pause(std::chrono::milliseconds d) const;

  ProgramState& state_;
  PlaybackState& playback_;
  RendererController& controller_;
  MainWindowSink& window_;
  const TextConv& conv_;
  MediaPushOptions options_;

  mutable std::mutex inputs_lock_;  // guards the two strings below
  std::string media_path_;
  std::string media_file_name_;
  std::atomic<int> seconds_counter_{0};
};

}  // namespace kv
