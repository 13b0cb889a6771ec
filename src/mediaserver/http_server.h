// CHTTPServer: the media file server ("MiniHttpd") from which renderers fetch
// the files the program pushes. It answers GET and HEAD for one file of the
// served media's folder, named by its media URL name (media_url_name.h),
// whole or as one byte range, and a small error page for everything else.
// Each connection carries one request and is closed after the answer.
#pragma once

#include <locale.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mediaserver/generic_server.h"
#include "core/program_state.h"

namespace kv {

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
  // Connection thread: 1 when the text is at least 5 bytes long and ends in
  // "\r\n\r\n".
  int IsRequestComplete(std::string_view request) override;
  // Connection thread.
  int HandleRequest(std::string_view request, ServerResponse& response) override;

 private:
  struct LocaleDeleter {
    void operator()(locale_t locale) const {
      if (locale) freelocale(locale);
    }
  };

  std::optional<std::string> FindSubstitute(int folder_fd, std::string_view name) const;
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
