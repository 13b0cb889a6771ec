// CHTTPServer: the media file server ("MiniHttpd") from which renderers fetch
// the files the program pushes. It answers GET and HEAD for one file of the
// served media's folder (the pushed file and the folder's media files, see
// media_http::IsServableName), named by its media URL name (media_url_name.h),
// whole or as one byte range, and a small error page for everything else.
// Each connection carries one request and is closed after the answer.
#pragma once

#include <locale.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/program_state.h"
#include "mediaserver/generic_server.h"

namespace kv {

// The steps of answering one request, in the order HandleRequest takes them:
// parse the request head, resolve the name it asks for to a file of the
// served folder, fit the asked range to the file, and write the answer's
// header. Each step is a plain function of its inputs (no I/O, no clock).
namespace media_http {

// Step 1: what the request asks for.
struct RequestHead {
  std::string method;
  // The text between the "/" after the method and " HTTP" ("" when nothing is
  // between; "/" for a request of "//", the pushed file itself).
  std::string target;
  bool has_version = false;                  // " HTTP" follows the target
  bool keep_alive = false;                   // the client asked for "Connection: Keep-Alive"
  bool wants_content_features = false;       // "getcontentFeatures.dlna.org: 1"
  std::optional<std::string> range;          // the Range header's value
  std::optional<std::string> transfer_mode;  // "transferMode.dlna.org"
  bool time_seek = false;                    // "TimeSeekRange.dlna.org" was asked
};
// Reads the request line and the header lines up to the first blank line;
// nothing after it. nullopt when the request line has no space (the
// connection is closed unanswered).
std::optional<RequestHead> ParseRequestHead(std::string_view request);
bool IsFileMethod(std::string_view method);  // GET or HEAD

// Step 2: the file the target names. `served_path` is the pushed file's full
// path; its folder is the served folder.
struct ResolvedName {
  std::string folder;       // the served folder, ending in "/"
  std::string name;         // one plain file name inside it
  std::string url_name;     // the name as the request gave it (its extension gives the type)
  std::string pushed_name;  // the pushed file's name
};
// nullopt when nothing is served, the target does not decode to one plain
// file name, or the name may not be served (all answered as a missing file).
std::optional<ResolvedName> ResolveName(std::string_view target, std::string_view served_path);
// What of the served folder may be served: the pushed file, and the files of
// the media lists (image, audio, video) whose name does not begin with "." (no
// hidden files). The same rule holds for the substitute of a missing file and
// for the real name behind a link.
bool IsServableName(std::string_view name, std::string_view pushed_name);

// Step 3: the byte range. A missing bound is nullopt; without a first byte,
// `last` is the length of a suffix (the file's last bytes).
struct ByteRange {
  std::optional<int64_t> first;
  std::optional<int64_t> last;
};
// nullopt when the value asks for no range the server honours.
std::optional<ByteRange> ParseRangeHeader(std::string_view value);

struct RangeAnswer {
  enum Kind { kWhole, kPartial, kUnsatisfiable } kind = kWhole;
  int64_t offset = 0;
  int64_t length = 0;
};
// What to send of a file of `size` bytes for the asked range (nullopt: none).
RangeAnswer GetRangeOffsetAndLength(const std::optional<ByteRange>& range, int64_t size);

// Step 3b: the DLNA transfer mode. A picture is fetched interactively, audio
// and video streamed, and either in the background; not asking gets the
// kind's own mode. nullopt: the mode cannot be given (answered 406).
std::optional<std::string> TransferModeAnswer(const std::optional<std::string>& asked,
                                              bool picture);

// Step 4: the answer's header text.
struct FileAnswer {
  std::string content_type;
  bool picture = false;       // interactive rather than streaming transfer
  std::string transfer_mode;  // empty: the kind's own
  // The fourth field of the file's protocolInfo (dlna_features.h); empty:
  // the one of a file without a profile.
  std::string features;
  bool content_features = false;
  bool keep_alive = false;
  int64_t size = 0;
  RangeAnswer range;
};
std::string ContentTypeOf(std::string_view url_name);
bool IsPictureName(std::string_view url_name);
std::string FileAnswerHeader(const FileAnswer& answer, std::string_view date);
// The small error page, header and body: 404 for what cannot be served, 501
// for other methods, 406 for a DLNA transfer the server cannot give (a
// transfer mode not fit for the file, or a time seek).
enum class ErrorKind { kNotFound, kNotImplemented, kNotAcceptable };
std::string ErrorPage(ErrorKind kind, std::string_view date);

}  // namespace media_http

class CHTTPServer : public CGenericServer {
 public:
  static constexpr uint16_t kDefaultPort = 56789;
  static constexpr const char* kServerName = "MiniHttpd";

  // The program passes "/", "", kDefaultPort and 0. Tests pass port 0 to get
  // a free port (BoundPort() after Start()).
  CHTTPServer(ProgramState& state, std::string document_root, std::string second_setting,
              uint16_t port, int timeout_ms, ServerLimits limits = {});
  ~CHTTPServer() override;

  // Starts with the settings given to the constructor. 1 on success.
  int Start();
  // Stores the settings (the root is made to end in "/") and starts.
  int Start(std::string document_root, std::string second_setting, uint16_t port, int timeout_ms);

  // The full local path (UTF-8) of the file pushed last; files are served from
  // its folder. Set by the push code on any thread; each request reads a copy.
  void SetServedMediaPath(std::string utf8_path);
  std::string ServedMediaPath() const;

  const std::string& document_root() const { return document_root_; }

  // Listener thread; does nothing.
  int OnAccept(const std::string& address, uint16_t port_network_order) override;
  int OnNotify(int value) override;
  // Connection thread: 1 once the request head has ended (a blank line,
  // "\r\n\r\n"); what follows it is not read.
  int IsRequestComplete(std::string_view request) override;
  // Connection thread.
  int HandleRequest(std::string_view request, ServerResponse& response) override;

 private:
  struct LocaleDeleter {
    void operator()(locale_t locale) const {
      if (locale) freelocale(locale);
    }
  };

  // Opens the resolved file, or the substitute for a missing one.
  UniqueFd OpenResolved(const media_http::ResolvedName& resolved, std::string* path) const;
  std::optional<std::string> FindSubstitute(int folder_fd, std::string_view name,
                                            std::string_view pushed_name) const;
  std::u32string Lower(std::string_view utf8) const;

  std::string document_root_;
  std::string second_setting_;
  uint16_t port_;
  int timeout_ms_;

  mutable std::mutex served_lock_;
  std::string served_media_path_;

  // Case mapping for the substitute search, independent of the process locale.
  std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter> case_locale_;
};

}  // namespace kv
