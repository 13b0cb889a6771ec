/*
 * Builds and sends pushes that make the selected renderer play a local file served over HTTP, a
 * network URL or the live mirroring stream, each described by DIDL-Lite metadata. The free helpers
 * classify a path, pick the protocolInfo features and MIME type, pick the mirroring form from a
 * renderer's sink list, and build metadata that fits the size limit. MediaPush's commands take the
 * push lock, select the renderer (stopping the old one when the rule asks), store the push inputs
 * and call PushMedia or PushMirroring. Each push checks the renderer under the renderer list lock,
 * resets the cycle state through StartCycle, then hands URI and metadata to the library. The two
 * timers poll position and transport state while a push plays.
 */
#include "dlna/media_push.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "core/log.h"
#include "dlna/renderer_name.h"
#include "mediaserver/dlna_features.h"
#include "mediaserver/http_server.h"
#include "mediaserver/media_types.h"
#include "mediaserver/media_url_name.h"
#include "platform/codepage.h"
#include "upnpdmc/upnpdmc_text.h"

namespace kv {
namespace {

using upnpdmc::XmlEscape;

// One row per push kind: the DIDL-Lite item class and the MIME type used when neither the features
// nor the URI's extension give one.
struct KindRow {
  const char* upnp_class;
  const char* default_mime;
};
// Network URLs and local videos share the same class and default MIME type; only the mirroring row
// defaults to FLV.
constexpr KindRow kNetworkRow{"object.item.videoItem.movie", "video/mpeg"};
constexpr KindRow kAudioRow{"object.item.audioItem.music", "audio/mpeg"};
constexpr KindRow kVideoRow{"object.item.videoItem.movie", "video/mpeg"};
constexpr KindRow kPhotoRow{"object.item.imageItem.photo", "image/jpeg"};
constexpr KindRow kMirrorRow{"object.item.videoItem.movie", "video/flv"};
constexpr const char* kNetworkTitle = "WebMovie";
constexpr const char* kMirrorTitle = "KorvelMirroring";
constexpr int64_t kMirrorSize = 2147483647;

// The size of a regular file, or -1. Never blocks (a FIFO is not a file).
int64_t FileSize(const std::string& path) {
  // O_NONBLOCK keeps open() from waiting on a FIFO that has no writer; the fstat check then
  // rejects it along with directories and other non-regular files.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int64_t size = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
  ::close(fd);
  return size;
}

// Length of the longest prefix of `s` not above `max` bytes that ends on a
// UTF-8 character boundary.
size_t Utf8Cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// ASCII-only case folding; bytes outside A–Z, including UTF-8 bytes, must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

ResFeatures ResFeaturesOf(PushKind kind, const std::string& served_path,
                          std::string_view served_name) {
  using dlna_features::Delivery;
  ResFeatures out;
  switch (kind) {
    case PushKind::kNetworkUrl:
      out.fourth_field = dlna_features::FourthField(Delivery::kRemote, std::nullopt);
      break;
    // The choice rests on the served resource name's extension, so it must be called with the name
    // from MirroringResourceOf.
    case PushKind::kMirroring:
      // The transport stream names its profile and type; FLV has neither.
      if (served_name.ends_with(".ts")) {
        out.mime = dlna_features::kLiveTsMime;
        out.fourth_field = dlna_features::FourthField(
            Delivery::kLive,
            dlna_features::Profile{dlna_features::kLiveTsProfile, dlna_features::kLiveTsMime});
      } else {
        out.fourth_field = dlna_features::FourthField(Delivery::kLive, std::nullopt);
      }
      break;
    case PushKind::kAudio:
    case PushKind::kVideo:
    // Features come from the file actually served, so for a prepared photo the caller passes the
    // prepared path, not the original.
    case PushKind::kPhoto: {
      // What the media file server will say of the same file.
      dlna_features::FileFeatures f = dlna_features::FeaturesOfPath(
          served_path, served_name, media_http::IsPictureName(served_name));
      out.fourth_field = f.fourth_field;
      if (f.profile) out.mime = f.profile->mime;
      break;
    }
    // kNone keeps the defaults: fourth field "*" and an empty MIME type, so the URI's extension
    // decides.
    case PushKind::kNone:
      break;
  }
  return out;
}

// Scans every comma-separated entry; an FLV-capable or "*" entry returns at once, while a
// TS-capable one only sets a flag, so FLV wins whenever both appear. Example:
// "http-get:*:video/mp2t:*,http-get:*:video/x-flv:*" sets the flag, then returns kFlv on the
// second entry.
MirrorFormat ChooseMirrorFormat(std::string_view sink) {
  bool ts = false;
  while (!sink.empty()) {
    const size_t comma = sink.find(',');
    std::string_view entry = sink.substr(0, comma);
    sink = comma == std::string_view::npos ? std::string_view() : sink.substr(comma + 1);
    // protocol:network:content format:additional information
    std::string_view field[4];
    for (int i = 0; i < 4; ++i) {
      // Only the first three colons split; the fourth field keeps any further colons, since the
      // additional information may contain them.
      const size_t colon = i < 3 ? entry.find(':') : std::string_view::npos;
      field[i] = entry.substr(0, colon);
      entry = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
    }
    // Leading line breaks are stripped because the sink list may break lines between entries; only
    // spaces and tabs are trimmed from the end.
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' ||
                            v.front() == '\r')) {
        v.remove_prefix(1);
      }
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    };
    // Entries for other protocols (for example rtsp-rtp-udp) are ignored, as only HTTP GET
    // delivery is pushed.
    if (!EqualsNoCase(trim(field[0]), "http-get")) continue;
    const std::string_view mime = trim(field[2]);
    if (mime == "*" || EqualsNoCase(mime, "video/x-flv") || EqualsNoCase(mime, "video/flv")) {
      return MirrorFormat::kFlv;
    }
    if (EqualsNoCase(mime, "video/mp2t")) {
      ts = true;
    } else if (EqualsNoCase(mime, "video/mpeg")) {
      // video/mpeg also stands for program streams: with a profile named,
      // only a transport stream one (AVC_TS_..., MPEG_TS_...) of plain
      // 188-byte packets counts, not a time-stamped one (..._T).
      const std::string_view info = field[3];
      // Skips the 12 characters of "DLNA.ORG_PN=" and keeps the profile up to the next ";".
      // Example: "MPEG_TS_SD_NA" counts as TS, "AVC_TS_HD_50_AC3_T" does not because it ends in
      // "_T".
      const size_t pn = info.find("DLNA.ORG_PN=");
      std::string_view profile =
          pn == std::string_view::npos ? std::string_view() : info.substr(pn + 12);
      profile = profile.substr(0, profile.find(';'));
      // With no profile named at all, video/mpeg is taken as able to receive a transport stream.
      if (pn == std::string_view::npos ||
          (profile.find("_TS") != std::string_view::npos && !profile.ends_with("_T"))) {
        ts = true;
      }
    }
  }
  return ts ? MirrorFormat::kTs : MirrorFormat::kFlv;
}

const char* MirroringResourceOf(MirrorFormat format) {
  return format == MirrorFormat::kTs ? kMirroringTsResource : kMirroringResource;
}

int IsNetworkUrl(std::string_view path) {
  for (const char* prefix : {"http://", "https://", "mms://", "rtsp://", "rtmp://"}) {
    if (path.starts_with(prefix)) return 1;
  }
  return 0;
}

bool IsValidMediaFile(std::string_view path) {
  return IsInMediaList(path, VideoList()) || IsInMediaList(path, AudioList()) ||
         IsInMediaList(path, ImageList());
}

// The URL test uses the full path, the list tests only the file name; an extension in both the
// audio and video lists is treated as audio because audio is checked first.
PushKind ClassifyMediaPath(std::string_view media_path, std::string_view media_file_name) {
  if (IsNetworkUrl(media_path)) return PushKind::kNetworkUrl;
  if (IsInMediaList(media_file_name, AudioList())) return PushKind::kAudio;
  if (IsInMediaList(media_file_name, VideoList())) return PushKind::kVideo;
  if (IsInMediaList(media_file_name, ImageList())) return PushKind::kPhoto;
  return PushKind::kNone;
}

std::string MimeTypeForUri(std::string_view uri, std::string_view default_mime) {
  // The last "." anywhere in the URI is used, so a URI whose final segment has no dot may send an
  // earlier piece of text to the table, which falls back to the default when the lookup fails.
  size_t dot = uri.rfind('.');
  if (dot != std::string_view::npos) {
    if (auto mime = LookupMimeType(uri.substr(dot + 1))) return *mime;
  }
  return std::string(default_mime);
}

std::optional<std::string> BuildMetadata(std::string_view upnp_class, std::string_view default_mime,
                                         std::string_view title, std::string_view uri, int64_t size,
                                         const std::optional<std::string>& password,
                                         const ResFeatures& features) {
  // A MIME type given by a DLNA profile wins over the extension table.
  const std::string mime =
      features.mime.empty() ? MimeTypeForUri(uri, default_mime) : features.mime;
  const std::string protocol_info = dlna_features::ProtocolInfo(mime, features.fourth_field);
  const std::string head =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
      "<item id=\"1\" parentID=\"-1\" restricted=\"false\">"
      "<upnp:class>" +
      std::string(upnp_class) +
      "</upnp:class>"
      "<upnp:controller>KorvelSender for Windows</upnp:controller>"
      "<dc:title>";
  std::string tail = "</dc:title>";
  // Sizes of 0 or -1 (unknown or streamed) omit the size attribute, so the renderer does not
  // expect a fixed length.
  if (size > 0) {
    tail += "<res protocolInfo=\"" + protocol_info + "\" size=\"" + std::to_string(size) + "\">" +
            XmlEscape(uri) + "</res>";
  } else {
    tail += "<res protocolInfo=\"" + protocol_info + "\">" + XmlEscape(uri) + "</res>";
  }
  if (password) tail += "<upnp:password>" + XmlEscape(*password) + "</upnp:password>";
  tail += "</item></DIDL-Lite>";
  // Everything but the title must already fit; when even that exceeds kMaxMetadataBytes there is
  // no title that could help.
  if (head.size() + tail.size() > kMaxMetadataBytes) return std::nullopt;

  // Shorten the title, a whole character at a time, until the text fits.
  const size_t room = kMaxMetadataBytes - head.size() - tail.size();
  std::string escaped = XmlEscape(title);
  if (escaped.size() > room) {
    // The cut is made on the raw title at character boundaries and escaped afterwards, so an
    // entity is never split; because escaping can lengthen the text, the loop drops one more
    // character each time until the escaped result fits.
    size_t keep = Utf8Cut(title, room);
    while (keep > 0 && XmlEscape(title.substr(0, keep)).size() > room) {
      keep = Utf8Cut(title, keep - 1);
    }
    escaped = XmlEscape(title.substr(0, keep));
  }
  return head + escaped + tail;
}

std::string LastSegment(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FileDialogFilter(std::string_view pipe_filter) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Using "<=" collects the empty piece after a trailing "|", so "a|" yields the parts "a" and "".
  while (start <= pipe_filter.size()) {
    size_t bar = pipe_filter.find('|', start);
    if (bar == std::string_view::npos) bar = pipe_filter.size();
    parts.emplace_back(pipe_filter.substr(start, bar - start));
    start = bar + 1;
  }
  std::string out;
  // Parts are read as (text, patterns) pairs; an empty text, as produced by the closing "||", ends
  // the list. Example: "Video|*.mp4;*.mkv|All|*.*||" gives "Video (*.mp4 *.mkv);;All (*)".
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty()) break;
    std::string patterns;
    std::string_view list = parts[i + 1];
    size_t p = 0;
    while (p <= list.size()) {
      size_t semi = list.find(';', p);
      if (semi == std::string_view::npos) semi = list.size();
      std::string_view one = list.substr(p, semi - p);
      if (!one.empty()) {
        if (!patterns.empty()) patterns += ' ';
        patterns += one == "*.*" ? "*" : std::string(one);
      }
      p = semi + 1;
    }
    if (!out.empty()) out += ";;";
    // A pair with no non-empty pattern is offered as "*".
    out += parts[i] + " (" + (patterns.empty() ? std::string("*") : patterns) + ")";
  }
  return out;
}

MediaPush::MediaPush(ProgramState& state, PlaybackState& playback, RendererController& controller,
                     MainWindowSink& window, const TextConv& conv, MediaPushOptions options)
    : state_(state),
      playback_(playback),
      controller_(controller),
      window_(window),
      conv_(conv),
      options_(std::move(options)) {}

void MediaPush::SetMediaPath(std::string media_path, std::string media_file_name) {
  std::lock_guard<std::mutex> g(inputs_lock_);
  media_path_ = std::move(media_path);
  media_file_name_ = std::move(media_file_name);
}

std::string MediaPush::media_path() const {
  std::lock_guard<std::mutex> g(inputs_lock_);
  return media_path_;
}

std::string MediaPush::media_file_name() const {
  std::lock_guard<std::mutex> g(inputs_lock_);
  return media_file_name_;
}

void MediaPush::Pause(std::chrono::milliseconds d) const {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

// media_push records what was pushed (1 for media, 0 for mirroring); SelectRenderer, RepeatPush
// and OnTimer1 read it later. Called with the push lock held, after the renderer checks have
// passed.
void MediaPush::StartCycle(int media_push, int rotation_angle) {
  ++playback_.push_counter;
  state_.transport_state = static_cast<int>(TransportState::kPushIssued);
  state_.media_push = media_push;
  playback_.ClearPosition();
  state_.play_state = static_cast<int>(PlayState::kIdle);
  seconds_counter_ = 0;
  state_.mirror_client = 0;
  playback_.rotation_angle = rotation_angle;
  // A push on another thread must not wait for the UI thread while it holds
  // the push lock (that thread may be waiting for the lock itself).
  if (std::this_thread::get_id() == options_.ui_thread) {
    window_.Send(WindowMessage::kPlayerStopped, 0, {});
  } else {
    window_.Post(WindowMessage::kPlayerStopped, 0, {});
  }
}

bool MediaPush::PushMedia(int rotation_angle) {
  const std::string path = media_path();
  const std::string name = media_file_name();
  const PushKind kind = ClassifyMediaPath(path, name);
  const KindRow* row = kind == PushKind::kNetworkUrl ? &kNetworkRow
                       : kind == PushKind::kAudio    ? &kAudioRow
                       : kind == PushKind::kVideo    ? &kVideoRow
                       : kind == PushKind::kPhoto    ? &kPhotoRow
                                                     : nullptr;
  UPNP_MediaControllerInterface* lib = controller_.controller();
  std::string local_address;
  std::string uri;
  std::optional<std::string> password;
  int64_t size = -1;
  {
    std::lock_guard<std::mutex> g(state_.renderer_list_lock);
    // Network URLs have no local size and keep -1.
    if (kind != PushKind::kNetworkUrl) size = FileSize(path);
    const std::string selected = controller_.list().selected_name;
    const DeviceData* device = controller_.FindByName(selected);
    // The device pointer is only used while the renderer list lock is held, so the lookup, the
    // address query and SetMR all stay in this block.
    if (device == nullptr || lib == nullptr) return false;
    // Without a local_address option the URL names the loopback address.
    local_address = options_.local_address ? options_.local_address(device->ip()) : "127.0.0.1";
    if (kind == PushKind::kNetworkUrl) {
      uri = conv_.WideToAnsi(Utf8ToUtf16(path));
    } else {
      // A file name that cannot be encoded into a URL ends the push before any state changes.
      std::optional<std::string> encoded = EncodeMediaUrlName(name);
      if (!encoded) {
        KV_LOG(0, "push: no URL for the file name %s\n", name.c_str());
        return false;
      }
      uri = FormatMediaUrl(local_address, options_.media_port, *encoded);
    }
    password = options_.password ? options_.password(selected) : std::nullopt;
    // Nothing goes out when the metadata could not hold the URI.
    if (row && !BuildMetadata(row->upnp_class, row->default_mime, "", uri, size, password,
                              ResFeaturesOf(kind, path, name))) {
      KV_LOG(0, "push: URI too long for the metadata\n");
      return false;
    }
    if (kind == PushKind::kNetworkUrl) {
      KV_LOG(0, "%s\n", uri.c_str());
    } else {
      KV_LOG(0, "http://%s:%d/%s\n", local_address.c_str(), options_.media_port, name.c_str());
    }
    lib->SetMR(device);
  }
  // From here on the push goes ahead; the metadata built below can only differ from the fit test
  // by a shortened title.
  StartCycle(1, rotation_angle);

  const std::string title = conv_.AnsiToUtf8Fixup(conv_.WideToAnsi(Utf8ToUtf16(name)));
  // Starts as an empty string so the kNone case, and any nullopt from BuildMetadata, send empty
  // metadata rather than nothing.
  std::optional<std::string> metadata = std::string();
  switch (kind) {
    case PushKind::kNetworkUrl:
      // Network URLs get a fixed title and size 0, so no size attribute appears.
      metadata = BuildMetadata(row->upnp_class, row->default_mime, kNetworkTitle, uri, 0, password,
                               ResFeaturesOf(kind, path, name));
      break;
    case PushKind::kAudio:
    case PushKind::kVideo:
      if (options_.set_served_media_path) options_.set_served_media_path(path);
      metadata = BuildMetadata(row->upnp_class, row->default_mime, title, uri, size, password,
                               ResFeaturesOf(kind, path, name));
      break;
    case PushKind::kPhoto: {
      if (options_.set_served_media_path) options_.set_served_media_path(path);
      // The served media path is set to the original first, then replaced when preparation
      // produced a different file.
      std::string served =
          options_.prepare_photo ? options_.prepare_photo(path, size, rotation_angle) : path;
      if (served != path) {
        if (options_.set_served_media_path) options_.set_served_media_path(served);
        std::optional<std::string> prepared = EncodeMediaUrlName(LastSegment(served));
        // When the prepared name cannot be encoded, the URI still names the original file while
        // size and features come from the prepared one.
        if (prepared) uri = FormatMediaUrl(local_address, options_.media_port, *prepared);
        size = FileSize(served);
      }
      metadata = BuildMetadata(row->upnp_class, row->default_mime, title, uri, size, password,
                               ResFeaturesOf(kind, served, LastSegment(served)));
      break;
    }
    default:  // a local file in none of the lists: empty metadata
      break;
  }
  // The library gets no context here; PushMirroring passes the formats object instead, and that
  // context is what marks a mirroring push.
  lib->SetCustomURI(uri.c_str(), metadata ? metadata->c_str() : "", nullptr);
  Pause(options_.push_pause);
  return true;
}

bool MediaPush::PushMirroring() {
  UPNP_MediaControllerInterface* lib = controller_.controller();
  MirrorFormats& formats = controller_.mirror_formats();
  std::string local_address;
  std::string renderer_ip;
  std::string udn;
  std::optional<std::string> password;
  std::optional<MirrorFormat> format;
  bool asked = false;
  {
    std::lock_guard<std::mutex> g(state_.renderer_list_lock);
    const std::string selected = controller_.list().selected_name;
    const DeviceData* device = controller_.FindByName(selected);
    if (device == nullptr || lib == nullptr) return false;
    renderer_ip = device->ip();
    udn = device->udn();
    local_address = options_.local_address ? options_.local_address(device->ip()) : "127.0.0.1";
    password = options_.password ? options_.password(selected) : std::nullopt;
    lib->SetMR(device);
    // A renderer's format is cached by UDN, so only its first mirroring push asks for the protocol
    // list.
    format = formats.Cached(udn);
    // Queued on the renderer's own lane, ahead of the push.
    if (!format) asked = lib->GetProtocolInfo(&formats);
  }
  // The wait happens after the renderer list lock is released, so the list is not held for up to
  // protocol_info_wait.
  if (!format && asked) format = formats.WaitFor(udn, options_.protocol_info_wait);
  if (!format) KV_LOG(0, "push: no protocol list from %s in time: FLV\n", renderer_ip.c_str());
  const MirrorFormat first = format.value_or(MirrorFormat::kFlv);

  // Builds the URI and metadata for one form; a URI longer than the 512-byte buffer is truncated
  // by snprintf, and metadata that does not fit becomes "".
  auto attempt = [&](MirrorFormat f) {
    const char* resource = MirroringResourceOf(f);
    char text[512];
    std::snprintf(text, sizeof text, "http://%s:%d/%s", local_address.c_str(),
                  state_.mirror_port.load(), resource);
    MirrorFormats::Attempt a;
    a.uri = text;
    a.metadata =
        BuildMetadata(kMirrorRow.upnp_class, kMirrorRow.default_mime, kMirrorTitle, a.uri,
                      kMirrorSize, password, ResFeaturesOf(PushKind::kMirroring, {}, resource))
            .value_or("");
    return a;
  };
  MirrorFormats::Attempt now = attempt(first);
  KV_LOG(0, "%s\n", now.uri.c_str());
  // Agreed before the renderer is told the URL, so its request is served
  // without asking the user.
  if (options_.mirroring_pushed) options_.mirroring_pushed(renderer_ip);
  StartCycle(0, 0);
  // Registers the other form as the fallback before SetCustomURI, so a refusal arriving at once
  // already finds it.
  formats.BeginPush(udn, attempt(OtherFormat(first)));
  // The context marks a mirroring push: its refusal gets the other form.
  lib->SetCustomURI(now.uri.c_str(), now.metadata.c_str(), &formats);
  Pause(options_.push_pause);
  return true;
}

// Compares against SelectedNameFrom(name) so the stored form of the name is compared, not the raw
// request text.
bool MediaPush::SelectRenderer(std::string_view name, StopRule rule) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(state_.renderer_list_lock);
    if (controller_.FindByName(name) == nullptr) return false;
    changed = controller_.list().selected_name != SelectedNameFrom(name);
    controller_.SetSelectedName(name);
  }
  const bool playing = state_.transport() != TransportState::kStopped;
  // The menu rule also stops a renderer that was last given the mirroring stream (media_push 0)
  // even when the transport reads stopped; the shell rule stops only a playing one. Both require a
  // different renderer.
  const bool stop = rule == StopRule::kMenu ? changed && (playing || state_.media_push.load() == 0)
                                            : changed && playing;
  if (stop) {
    if (UPNP_MediaControllerInterface* lib = controller_.controller()) {
      lib->Stop(nullptr);
      // Gives the old renderer time to act on Stop before the next push reaches the new one.
      Pause(options_.stop_pause);
    }
  }
  return true;
}

PushOutcome MediaPush::MirrorTo(std::string_view renderer) {
  std::lock_guard<std::mutex> push(state_.push_lock);
  if (!SelectRenderer(renderer, StopRule::kMenu)) return PushOutcome::kNoRenderer;
  return PushMirroring() ? PushOutcome::kPushed : PushOutcome::kNoRenderer;
}

PushOutcome MediaPush::StreamTo(std::string_view renderer, std::string_view path) {
  // Checked before the push lock is taken, so an invalid path changes neither the selection nor
  // the inputs.
  if (!IsValidMediaFile(path)) return PushOutcome::kNotMedia;
  std::lock_guard<std::mutex> push(state_.push_lock);
  if (!SelectRenderer(renderer, StopRule::kMenu)) return PushOutcome::kNoRenderer;
  SetMediaPath(std::string(path), LastSegment(path));
  return PushMedia(0) ? PushOutcome::kPushed : PushOutcome::kUnusable;
}

PushOutcome MediaPush::ShellRequest(std::string_view renderer, std::string_view path) {
  const bool network = IsNetworkUrl(path) != 0;
  const bool mirroring = EqualsNoCase(path, kScreenMirroringPath);
  // Relative paths are refused; only absolute paths, network URLs and the special mirroring path
  // are accepted.
  if (!network && !mirroring && !path.starts_with('/')) return PushOutcome::kBadPath;
  const std::string name = LastSegment(path);
  // The type is decided before anything changes, so a request that pushes
  // nothing leaves the selection and the pushed media as they were.
  if (!mirroring && !network && !IsValidMediaFile(name)) {
    // Only the list lock is needed to tell the two refusals apart; the push lock is not taken
    // since nothing changes.
    std::lock_guard<std::mutex> g(state_.renderer_list_lock);
    return controller_.FindByName(renderer) ? PushOutcome::kNotMedia : PushOutcome::kNoRenderer;
  }
  std::lock_guard<std::mutex> push(state_.push_lock);
  if (!SelectRenderer(renderer, StopRule::kShell)) return PushOutcome::kNoRenderer;
  // A mirroring request leaves the stored media path and file name untouched, so a later
  // RepeatPush still finds the last media push.
  if (mirroring) return PushMirroring() ? PushOutcome::kPushed : PushOutcome::kNoRenderer;
  SetMediaPath(std::string(path), name);
  return PushMedia(0) ? PushOutcome::kPushed : PushOutcome::kUnusable;
}

// No media-list check here: a path in none of the lists is pushed as kNone with empty metadata.
PushOutcome MediaPush::PasteUrlTo(std::string_view renderer, std::string media_path,
                                  std::string media_file_name) {
  std::lock_guard<std::mutex> push(state_.push_lock);
  if (!SelectRenderer(renderer, StopRule::kMenu)) return PushOutcome::kNoRenderer;
  SetMediaPath(std::move(media_path), std::move(media_file_name));
  return PushMedia(0) ? PushOutcome::kPushed : PushOutcome::kUnusable;
}

PushOutcome MediaPush::RepeatPush(const std::function<void()>& first) {
  std::lock_guard<std::mutex> push(state_.push_lock);
  if (first) first();
  // media_push 0 means the last cycle was a mirroring push, so it is repeated as such.
  if (state_.media_push.load() == 0) {
    return PushMirroring() ? PushOutcome::kPushed : PushOutcome::kNoRenderer;
  }
  if (media_file_name().empty()) return PushOutcome::kBadPath;
  return PushMedia(0) ? PushOutcome::kPushed : PushOutcome::kUnusable;
}

void MediaPush::OnTimer1(const PlayerTimerHooks& player) {
  if (state_.play() == PlayState::kIdle || !player.exists) return;
  // Any state other than playing (for example paused) restarts the photo/resume count.
  if (state_.play() != PlayState::kPlaying) {
    seconds_counter_ = 0;
    return;
  }
  UPNP_MediaControllerInterface* lib = controller_.controller();
  // While seeks are pending the position query and display are skipped, so a stale position does
  // not overwrite the one being sought.
  if (playback_.pending_seeks.load() == 0) {
    if (lib) lib->GetPositionInfo(nullptr);
    if (player.show_position) player.show_position(playback_.position_s, playback_.duration_s);
  }
  const std::string path = media_path();
  // The ten-second count runs only for pushed local media, not for mirroring or network URLs.
  if (state_.media_push.load() != 1 || IsNetworkUrl(path)) return;
  if (state_.transport() == TransportState::kPlaying) {
    ++seconds_counter_;
  }
  // Example: after ten ticks in the playing transport state the counter reaches kPhotoShowSeconds;
  // a photo advances the show, anything else stores its resume position, and the count restarts.
  if (seconds_counter_.load() < kPhotoShowSeconds) return;
  if (IsInMediaList(media_file_name(), ImageList())) {
    if (player.advance_photo_show) player.advance_photo_show();
  } else if (player.update_resume) {
    player.update_resume(path, playback_.position_s);
  }
  seconds_counter_ = 0;
}

// Runs only while a push is active and the player exists; the transport answer arrives through the
// library's callbacks, after which the buttons are refreshed.
void MediaPush::OnTimer2(const PlayerTimerHooks& player) {
  if (state_.play() == PlayState::kIdle || !player.exists) return;
  if (UPNP_MediaControllerInterface* lib = controller_.controller()) lib->GetTransportInfo(nullptr);
  if (player.refresh_buttons) player.refresh_buttons();
}

}  // namespace kv
