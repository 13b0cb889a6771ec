// Shared pieces of the update tests: a private folder, small files, and
// packages written at test time (7zz for ordinary ones, libarchive's 7z
// writer for hostile entry names and links).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kv::test {

namespace fs = std::filesystem;

// Wraps a uniquely named folder under /tmp created by mkdtemp, which is deleted with its contents
// when the object ends. operator/ joins a name with "/" and returns a plain string.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters inside this writable array, so a string literal would
    // not do.
    char tmpl[] = "/tmp/kv-update-test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  // Parent folders are created first, so nested names such as "sub/deeper/data.bin" need no setup.
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before any later
  // read.
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& path) {
  // A missing file opens nothing and reads back as an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Packs the contents of `folder` into `archive` with 7zz (paths relative to
// the folder). Returns 7zz's exit status.
inline int Pack7zz(const std::string& folder, const std::string& archive,
                   const std::string& extra = "") {
  // Packing "." from inside the folder makes entry names relative to it. The -bs switches and the
  // redirects silence 7zz, and paths are put in single quotes for the shell.
  std::string cmd = "cd '" + folder + "' && 7zz a -bd -bso0 -bsp0 " + extra + " '" + archive +
                    "' . >/dev/null 2>&1";
  // std::system returns the shell's wait status, which is 0 only when the command succeeded.
  return std::system(cmd.c_str());
}

// One entry of a package written with libarchive.
struct RawEntry {
  std::string name;
  std::string data;  // file content
  std::string link;  // non-empty: a symbolic link to this target
  // A directory flag wins over a link target, and a link wins over file data.
  bool directory = false;
};

inline bool WriteRaw7z(const std::string& archive_path, const std::vector<RawEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  bool ok = archive_write_open_filename(a, archive_path.c_str()) == ARCHIVE_OK;
  for (const RawEntry& r : entries) {
    // After the first failure no further entries are written, but the archive is still closed and
    // freed.
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, r.name.c_str());
    if (r.directory) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (!r.link.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, r.link.c_str());
      archive_entry_set_perm(e, 0777);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(r.data.size()));
    }
    ok = archive_write_header(a, e) == ARCHIVE_OK;
    // Empty data is skipped, so links and empty files write no content.
    if (ok && !r.data.empty()) {
      ok = archive_write_data(a, r.data.data(), r.data.size()) ==
           static_cast<la_ssize_t>(r.data.size());
    }
    archive_entry_free(e);
  }
  // Close comes first in the expression so it always runs. The result is true only if opening,
  // every header, every data write and closing all succeeded.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace kv::test

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "support/child_process.h"

namespace kv::test {

// A private nginx on 127.0.0.1 serving `root`; paths under "/nr" answer
// without byte ranges (a server that ignores Range). The access log has one
// line per request: URI, status, Range header.
class TestNginx {
 public:
  explicit TestNginx(const std::string& root) : root_(root) {
    // Start can fail when another process takes the chosen port before nginx binds it, so up to
    // five ports are tried.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) Start();
  }
  ~TestNginx() { EndChild(&pid_); }
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string access_log() const { return ReadFile(dir_ / "access.log"); }

 private:
  // Binding port 0 lets the kernel pick a free loopback port. The socket is closed at once, so the
  // port is only likely to still be free.
  static int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }
  // True when something accepts a TCP connection on the loopback port; used to tell that nginx is
  // ready.
  static bool Accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }
  void Start() {
    port_ = FreePort();
    const std::string d = dir_.path();
    // daemon and master_process off make the spawned child the serving process, and all temp paths
    // stay in the private folder. The log format writes URI, status and the quoted Range header,
    // with "-" when absent. max_ranges 0 disables byte ranges under "/nr".
    WriteFile(dir_ / "nginx.conf",
              "daemon off; master_process off; worker_processes 1;\n"
              "pid " +
                  d + "/nginx.pid; error_log " + d +
                  "/error.log;\n"
                  "events { worker_connections 64; }\n"
                  "http {\n"
                  "  log_format t '$request_uri $status \"$http_range\"';\n"
                  "  access_log " +
                  d +
                  "/access.log t;\n"
                  "  client_body_temp_path " +
                  d + "/b; proxy_temp_path " + d +
                  "/p;\n"
                  "  fastcgi_temp_path " +
                  d + "/f; uwsgi_temp_path " + d +
                  "/u;\n"
                  "  scgi_temp_path " +
                  d +
                  "/s;\n"
                  "  server { listen 127.0.0.1:" +
                  std::to_string(port_) + "; root " + root_ +
                  ";\n"
                  "    location /nr { max_ranges 0; } }\n"
                  "}\n");
    ChildProcess c = Spawn("/usr/sbin/nginx", {"-c", d + "/nginx.conf", "-p", d}, d, true);
    if (!c.started()) return;
    pid_ = c.pid();
    // Up to 100 checks 50 ms apart. The loop returns as soon as the port accepts and stops early
    // if nginx exits.
    for (int i = 0; i < 100; ++i) {
      if (Accepts(port_)) return;
      if (c.WaitFor(50)) break;  // ended: the port was taken
    }
    // If nginx is not ready in time, the child is ended and pid_ reset so the constructor can try
    // another port.
    c.Terminate();
    pid_ = -1;
  }
  std::string root_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kv::test
