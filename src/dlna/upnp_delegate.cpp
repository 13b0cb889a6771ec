/*
 * Handles the media-controller library's callbacks and turns them into updates of the shared
 * ProgramState and PlaybackState, plus messages posted to the main window. The callbacks cover the
 * renderer list, position, transport, play, seek, URI, protocol-info and volume answers. Most
 * result callbacks first check ConcernsSelected, which compares the device's name with the
 * selected renderer's name read under the renderer-list lock, so answers from other renderers are
 * ignored. On a push, OnSetAVTransportURIResult either sends Play or retries a refused mirroring
 * push with MirrorFormats' other form. OnPlayResult then arms a resume seek, which
 * OnPositionInfoResult sends once the renderer reports a duration.
 */
#include "dlna/upnp_delegate.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "dlna/renderer_name.h"
#include "platform/codepage.h"
#include "core/display_text.h"
#include "core/log.h"
#include "upnpdmc/upnpdmc_text.h"

namespace kv {
namespace {

// printf into a string; the formats are the program's own texts.
template <typename... A>
std::string Format(const char* format, A... args) {
  // snprintf cuts output longer than 1023 bytes and still ends it with a NUL, so the returned
  // string never exceeds the buffer.
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace

// Maps the UPnP control codes (4xx, 5xx) and AVTransport codes (7xx) to their standard texts. Any
// other code, including 0 and negative results, gives null, and RefusalText then falls back to
// IDS_UPNPERROR.
const char* UpnpDelegate::UpnpErrorText(int code) {
  // The control and AVTransport errors renderers answer with.
  switch (code) {
    case 401: return "Invalid Action";
    case 402: return "Invalid Args";
    case 501: return "Action Failed";
    case 701: return "Transition not available";
    case 702: return "No contents";
    case 704: return "Format not supported for playback";
    case 705: return "Transport is locked";
    case 714: return "Illegal MIME-type";
    case 715: return "Content 'BUSY'";
    case 716: return "Resource not found";
    case 718: return "Invalid InstanceID";
    default: return nullptr;
  }
}
namespace {

// The name is read up to its first NUL but never past 511 bytes, so the resulting string is always
// bounded.
std::string NameOf(const DeviceData& d) {
  return std::string(d.name(), strnlen(d.name(), 511));
}

// Linear search, called once per name by BuildReport, so a report costs the product of the two
// list sizes.
bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Only references are kept, so the controller, playback state, window sink and string table must
// outlive the delegate. state_ is the controller's ProgramState, fetched once here.
UpnpDelegate::UpnpDelegate(RendererController& controller, PlaybackState& playback,
                           MainWindowSink& window, const StringTable& strings,
                           UpnpDelegateOptions options, PlaylistHook* playlist)
    : controller_(controller),
      state_(controller.state()),
      playback_(playback),
      window_(window),
      strings_(strings),
      options_(std::move(options)),
      playlist_(playlist) {}

// The selected name is copied under the renderer-list lock, and the lock is released before
// RendererNameMatches runs.
bool UpnpDelegate::ConcernsSelected(const DeviceData& device) const {
  std::string selected;
  {
    std::lock_guard lock(state_.renderer_list_lock);
    selected = controller_.list().selected_name;
  }
  return RendererNameMatches(NameOf(device), selected, controller_.code_page());
}

std::string UpnpDelegate::BuildReport(const std::vector<std::string>& now,
                                      const std::vector<std::string>& before, uint16_t ui_language,
                                      int code_page) {
  const std::string head =
      StringTable::ChooseText(ui_language, code_page, "(*) 设备 ", "(*) Device ", {});
  const std::string online =
      StringTable::ChooseText(ui_language, code_page, " 已上线\r\n", " is online\r\n", {});
  const std::string offline =
      StringTable::ChooseText(ui_language, code_page, " 已离线\r\n", " is offline\r\n", {});
  std::string text;
  auto add = [&](const std::string& name, const std::string& tail) {
    std::string line = head + RendererNameToAnsi(name, code_page) + tail;
    // A line is appended only while the total stays within kReportMax (2047) bytes; a line that
    // does not fit is dropped, but later shorter lines may still go in. Example: with 2000 bytes
    // written, a 40-byte line gives 2040 < 2048 and is added, while a 60-byte line is skipped.
    if (text.size() + line.size() < kReportMax + 1) text += line;
  };
  // Names in the new list but not in the history are reported online; names in the history but not
  // in the new list are reported offline. A name in both produces nothing, so an unchanged list
  // gives an empty report.
  for (const std::string& n : now) {
    if (!Contains(before, n)) add(n, online);
  }
  for (const std::string& n : before) {
    if (!Contains(now, n)) add(n, offline);
  }
  return text;
}

int UpnpDelegate::TransportStateFromText(const char* text) {
  if (!text) return -1;
  // Only the prefix is compared, case-insensitively, so "playing" or "PLAYINGX" also map to
  // kPlaying.
  auto is = [text](const char* word) { return strncasecmp(text, word, std::strlen(word)) == 0; };
  if (is("PLAYING")) return static_cast<int>(TransportState::kPlaying);
  if (is("PAUSED")) return static_cast<int>(TransportState::kPaused);
  if (is("STOPPED")) return static_cast<int>(TransportState::kStopped);
  return -1;  // TRANSITIONING, NO_MEDIA_PRESENT and anything else
}

void UpnpDelegate::OnDeviceListChanged() {
  // 1. Rebuild; nothing to report before a renderer list exists.
  controller_.RebuildList();
  std::vector<std::string> now, before;
  {
    std::lock_guard lock(state_.renderer_list_lock);
    const RendererList& list = controller_.list();
    // Without a renderer list the history is left untouched, so the next change still compares
    // against the older names.
    if (!list.renderers) return;
    for (const DeviceData& d : *list.renderers) now.push_back(NameOf(d));
    // The history is copied rather than moved, because it is replaced only in step 5, after the
    // report has been posted.
    before = list.name_history;
  }
  // 2. The report, in the ANSI code page.
  std::string text = BuildReport(now, before, options_.ui_language, controller_.code_page());
  // 3. Wait until the main window exists (or the program ends).
  while (options_.window_ready && !options_.window_ready() && !state_.exiting()) {
    // With no window_ready function the loop is skipped. Otherwise it polls every window_poll
    // until the window exists or the program is exiting.
    std::this_thread::sleep_for(options_.window_poll);
  }
  // 4. Post it; the main window takes UTF-8 text.
  if (!text.empty() && !state_.exiting()) {
    // The report_delay sleep runs on the library's callback thread, so this callback keeps that
    // thread for at least that long whenever there is text to post.
    std::this_thread::sleep_for(options_.report_delay);
    int cp = controller_.code_page();
    // Only code pages 936 and 950 have their ANSI text converted to UTF-8; for any other code page
    // the text is posted as built.
    window_.Post(WindowMessage::kTip, 0, cp == 936 || cp == 950 ? CodePageToUtf8(text, cp) : text);
  }
  // 5. The history becomes the new list's names.
  std::lock_guard lock(state_.renderer_list_lock);
  // The names are stored even when no report was posted (empty text or exiting), so the next
  // change compares against this list.
  controller_.list().name_history = std::move(now);
}

void UpnpDelegate::OnPositionInfoResult(int result, DeviceData device,
                                        const UPNP_PositionInfo* info, void*) {
  // An answer with an error, without info, or from another renderer leaves the state unchanged.
  if (result != 0 || !info || !ConcernsSelected(device)) return;
  playback_.duration_s = info->track_duration;
  playback_.position_s = info->rel_time;
  // The resume seek needs both a nonzero duration and a pending target. exchange(0) takes the
  // target atomically, so two position answers cannot both seek, and the second check covers a
  // target cleared between the load and the exchange.
  if (info->track_duration == 0 || playback_.resume_target_s.load() <= 0) return;
  const int64_t resume = playback_.resume_target_s.exchange(0);
  if (resume <= 0) return;
  std::string target = upnpdmc::FormatUpnpTime(static_cast<uint64_t>(resume));
  KV_LOG(0, "On Play Seek");
  // pending_seeks is raised before the call, so the count is already up when OnSeekResult calls
  // SeekAnswered for this seek.
  ++playback_.pending_seeks;
  UPNP_MediaControllerInterface* c = controller_.controller();
  if (!c || !c->Seek(target.c_str(), nullptr)) playback_.SeekAnswered();  // no answer will come
}

void UpnpDelegate::OnTransportInfoResult(int result, DeviceData device, const char* state, void*) {
  // Transport answers are ignored while the play state is idle, so a late answer does not
  // overwrite the kStopped set when a push ends.
  if (result != 0 || !ConcernsSelected(device) || state_.play() == PlayState::kIdle) return;
  int t = TransportStateFromText(state);
  // exchange stores the new value and returns the old one, so the line is logged only when the
  // state really changes. A value of -1 leaves transport_state as it is.
  if (t >= 0 && state_.transport_state.exchange(t) != t) {
    KV_LOG(0, "Transport state of %s: %s", device.name(), SanitizeDisplayText(state).c_str());
  }
}

std::string UpnpDelegate::RefusalText(int result, const DeviceData& device) const {
  std::string reason;
  if (const char* known = UpnpErrorText(result)) {
    // A known code becomes, for example, "Invalid Args (402)". An unknown code such as 800 is
    // formatted by the IDS_UPNPERROR string, which receives the code as its only argument.
    reason = Format("%s (%d)", known, result);
  } else {
    reason = Format(strings_.Get("IDS_UPNPERROR").c_str(), result);
  }
  // IDS_PUSHREFUSED receives the device name first, then the reason.
  return Format(strings_.Get("IDS_PUSHREFUSED").c_str(), device.name(), reason.c_str());
}

void UpnpDelegate::ReportRefusal(const char* action, int result, const DeviceData& device) {
  const std::string text = RefusalText(result, device);
  KV_LOG(result, "%s refused by %s: %s\n", action, device.name(), text.c_str());
  window_.Post(WindowMessage::kTip, 0, text);
}

void UpnpDelegate::OnGetProtocolInfoResult(int result, DeviceData device, const char* sink, void*) {
  KV_LOG(result, "OnGetProtocolInfoResult %s", device.name());
  // A null sink list is passed as an empty string, so MirrorFormats always gets text, keyed by the
  // device's UDN.
  controller_.mirror_formats().OnAnswer(device.udn(), result, sink ? sink : "");
}

void UpnpDelegate::OnSetAVTransportURIResult(int result, DeviceData device, void* context) {
  KV_LOG(result, "OnSetAVTransportURIResult");
  MirrorFormats& formats = controller_.mirror_formats();
  if (ConcernsSelected(device)) {
    if (result == 0) {
      // A context equal to &formats marks a push made for mirroring, since the retry below passes
      // the same pointer again.
      if (context == &formats) formats.RetryAfter(device.udn(), 0);  // the push is settled
      // On success Play is sent at once. result_counter is not raised on this path; the later Play
      // answer counts instead.
      if (UPNP_MediaControllerInterface* c = controller_.controller()) c->Play(nullptr);
      return;
    }
    // A mirroring push the renderer refused: the stream's other form, once.
    if (context == &formats) {
      // RetryAfter with the error gives the other form to try, or nothing. A retry that goes out
      // returns early, so no refusal is reported and the play state stays as it is.
      std::optional<MirrorFormats::Attempt> other = formats.RetryAfter(device.udn(), result);
      UPNP_MediaControllerInterface* c = other ? controller_.controller() : nullptr;
      if (c && c->SetCustomURI(other->uri.c_str(), other->metadata.c_str(), &formats)) {
        KV_LOG(result, "SetAVTransportURI refused by %s: trying %s\n", device.name(),
               other->uri.c_str());
        return;
      }
    }
    // For 401 the main window is asked for a password instead of showing a refusal balloon.
    if (result == 401) {
      window_.Post(WindowMessage::kPasswordNeeded, 0, {});
    } else {
      ReportRefusal("SetAVTransportURI", result, device);
    }
    // Any failure that is not retried leaves the push idle and stopped.
    state_.play_state = static_cast<int>(PlayState::kIdle);
    state_.transport_state = static_cast<int>(TransportState::kStopped);
  }
  // Counted for the selected renderer's failures and for every answer from other renderers, but
  // not for a success, which OnPlayResult counts later.
  ++playback_.result_counter;
}

void UpnpDelegate::OnPlayResult(int result, DeviceData device, void*) {
  KV_LOG(result, "OnPlayResult");
  // Every Play answer, from any renderer, is counted and clears pending_seeks before the renderer
  // check.
  ++playback_.result_counter;
  playback_.pending_seeks = 0;
  if (!ConcernsSelected(device)) return;
  if (result == 0) {
    if (state_.play() == PlayState::kIdle) {  // the first play of this push
      window_.Post(WindowMessage::kShowPlayer, 0, {});
      playback_.ClearPosition();
      // A renderer drops a seek that comes before it knows the item (before
      // it reports a duration), so the resume seek waits for that.
      playback_.resume_target_s = 0;
      // Resuming and rebuilding the folder list need both media_push equal to 1 and a playlist
      // hook. A resume point of kResumeMinSeconds (30) or less is not used: 30 s is ignored, 31 s
      // becomes the target.
      if (state_.media_push.load() == 1 && playlist_) {
        int64_t resume = playlist_->ResumeSecondsForPushedMedia();
        if (resume > kResumeMinSeconds) playback_.resume_target_s = resume;
        playlist_->RebuildFolderOfPushedMedia();
      }
    }
    state_.play_state = static_cast<int>(PlayState::kPlaying);
    state_.transport_state = static_cast<int>(TransportState::kPlaying);
    return;
  }
  // A failed play drops any pending resume target. A 401 result gets no balloon here.
  playback_.resume_target_s = 0;
  if (result != 401) ReportRefusal("Play", result, device);
  // The play-failed message is posted only outside mirroring, and only when the counted results
  // equal the counted pushes.
  if (state_.mirror_client.load() == 0 &&
      playback_.result_counter.load() == playback_.push_counter.load()) {
    window_.Post(WindowMessage::kPlayFailed, 0, {});
  }
  state_.play_state = static_cast<int>(PlayState::kIdle);
  state_.transport_state = static_cast<int>(TransportState::kStopped);
}

void UpnpDelegate::OnSeekResult(int result, DeviceData, void*) {
  // Every seek answer, failed or not and from any device, calls SeekAnswered.
  playback_.SeekAnswered();
  KV_LOG(result, "OnSeekResult");
}

void UpnpDelegate::OnVolumeResult(int result, DeviceData device, int, unsigned int volume, void*) {
  if (result != 0 || !ConcernsSelected(device)) return;
  // The volume is capped before the conversion, so a report of 150 is stored and shown as 100.
  int v = static_cast<int>(std::min(volume, 100u));
  playback_.volume = v;
  window_.Post(WindowMessage::kVolume, v, {});
}

}  // namespace kv
