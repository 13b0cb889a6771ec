// What the mirror server reads from a new connection: the request, its class
// and the values it carries, the encode size it leads to, and the response
// headers the server answers with.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The one resource the mirror server hands out, as FLV; the same name ending
// in ".ts" instead of ".flv" is the MPEG transport stream.
inline constexpr char kMirrorResource[] = "plimmirror-760ba1810b647cb0.flv";
inline constexpr char kMirrorTsResource[] = "plimmirror-760ba1810b647cb0.ts";
// The most the server reads of a request head.
inline constexpr int kMirrorRequestMax = 511;

enum MirrorRequestClass : int {
  kMirrorNotServed = -1,  // 404
  kMirrorFlv = 0,         // FLV stream, status 200
  kMirrorPlayer = 1,      // the player's multipart stream
  kMirrorFlvRange = 2,    // FLV stream, status 206
  kMirrorTs = 3,          // MPEG transport stream, status 200 (a range from 0 too)
};
enum MirrorWantedKind : int { kWantVideo = 1, kWantAudio = 2 };
enum MirrorRangeMode : int { kRangeNone = 0, kRangeFromStart = 1, kRangeFromElsewhere = 2 };

struct MirrorRequest {
  int request_class = kMirrorNotServed;
  bool head = false;
  int wanted = kWantVideo;
  int range = kRangeNone;
  std::string sid;  // the default SID unless the request names one (at most 63 bytes)
  // From the player descriptor; written only as far as it could be read.
  bool view_written = false;
  int view_width = 0;
  int view_height = 0;
  float player_version = 0;
  std::string receiver_id;
  int descriptor_fields = 0;  // fields read from the descriptor (player: 4 or more)
  bool wants_features = false;  // "getcontentFeatures.dlna.org: 1"
};

// Classifies the request head as read (up to its blank line or the bound). `default_sid` is the SID the
// request gets unless it carries a "SID: " header.
MirrorRequest ClassifyMirrorRequest(std::string_view request, const std::string& default_sid);

// The player descriptor of a User-Agent: the hexadecimal text after
// "PlimMirrorPlayer/", unscrambled, read as
// "<version>/<receiver id>/<width>x<height>/core=<n>". Returns the number of
// fields read and fills what was read.
int ReadPlayerDescriptor(std::string_view hex, MirrorRequest* out);

// The player's User-Agent value for a descriptor text (what the player sends;
// used by the reference receiver and tests).
std::string MakePlayerUserAgent(std::string_view descriptor);

// The encode size of a video session. Screen size is the primary output's;
// a view whose width or height is not above 0 counts as the screen size. The
// audio sample rate of the setting is written to *sample_rate (unchanged for
// a setting without one). Width and height are multiples of 32, at least 32.
struct EncodeSize {
  int width = 0;
  int height = 0;
};
EncodeSize ChooseEncodeSize(int screen_width, int screen_height, int view_width, int view_height,
                            int encode_setting, int* sample_rate);

// Response header forms.
// kForbidden: the host may not watch (the user did not agree).
enum class MirrorResponse { kMultipart, kFlv200, kFlv206, kNotFound, kForbidden, kTs };
// Sends the header lines of a form, one send per line. A non-empty
// `content_features` (the fourth protocolInfo field) adds the DLNA
// contentFeatures and streaming transfer mode lines to a stream's answer.
// Returns the bytes sent, or -1 on the first failed send.
long WriteMirrorResponseHeader(MirrorResponse form, int socket,
                               std::string_view content_features = {});
// The same lines as one text (for tests and the receiver's expectations).
std::string MirrorResponseHeaderText(MirrorResponse form, std::string_view content_features = {});

// The answer form of a served stream request class (kNotFound otherwise).
MirrorResponse MirrorResponseFor(int request_class);

}  // namespace kv
