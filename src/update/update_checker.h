// The update checker: once per program start, on a thread of its own, it
// fetches the update configuration from the update server, compares the
// version, downloads the package into the program directory (resuming a
// partial download with a Range request), checks its MD5 and hands an offer
// to the program. Waits between attempts double, up to one day.
//
// The package is written to "NAME.part" and renamed to NAME only after its
// MD5 matched, so a package under its own name is always complete. Every
// configuration line is bounded (511 bytes) and so is the package (1 GiB).
// Plain http is allowed only for an endpoint given in the environment.
//
// Threads: Start() runs the checker on its own thread; the offer callback is
// called on that thread, after which the thread ends (it must not block on
// the main thread). Stop() (any thread but the checker's) ends a wait or a
// transfer and joins the thread. Nothing is shared with other threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kv {

inline constexpr char kProjectIdentifier[] = "OYD:JjFtucmt|WU:qmc74o3177qj9l7h";
inline constexpr char kUpdateChannelSuffix[] = "_TeKavo";
inline constexpr int64_t kMaxPackageSize = int64_t{1} << 30;  // 1 GiB
inline constexpr size_t kMaxConfigLine = 511;                 // bytes, with the LF
inline constexpr int64_t kMaxUpdateDelayMs = 24LL * 3600 * 1000;

// Where the checker asks: the built-in endpoint, or KV_UPDATE_ENDPOINT.
struct UpdateEndpoint {
  std::string base_url;       // endpoint followed by the channel suffix
  bool allow_http = false;    // only an endpoint from the environment may be http
  std::string extra_ca_file;  // KV_UPDATE_CA: CA certificates added to the system's
};
// The built-in endpoint (kept scrambled in the program).
std::string BuiltInUpdateEndpoint();
// From the two environment values (either may be null or empty).
UpdateEndpoint ChooseUpdateEndpoint(const char* env_endpoint, const char* env_ca);

struct UpdateOffer {
  std::string server_version;
  std::string package_path;  // program directory + package name
  std::string notes_zh;      // UTF-8
  std::string notes_en;
};

// Version rule: only texts of the same length are compared, byte-wise.
// 1 newer, 0 not newer, -1 different lengths.
int CompareUpdateVersion(const std::string& own, const std::string& server);
// The wait after `delay_ms`: doubled, never above one day.
int64_t NextUpdateDelay(int64_t delay_ms);
// A package name is a plain file name ending in ".7z" (no folder, not hidden).
bool IsValidPackageName(const std::string& name);

class UpdateChecker {
 public:
  struct Options {
    UpdateEndpoint endpoint;
    std::string program_dir;  // with its trailing '/'
    std::string own_version;
    int first_wait_ms = 1000;
    int64_t first_delay_ms = 60000;
    // Whether the computer is on a network; default: a non-loopback
    // interface is up.
    std::function<bool()> connected;
  };
  // What one attempt led to.
  enum class Outcome {
    kOffer,  // a verified package waits: offer it
    kRetry,  // wait and try again
    kEnd,    // nothing to do in this run
  };

  UpdateChecker(Options options, std::function<void(const UpdateOffer&)> on_offer);
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  void Start();
  void Stop();

  // One attempt, on the caller's thread (the thread's loop runs these).
  Outcome Attempt(UpdateOffer* offer);
  // After a failed request or download the connection counts as closed:
  // every later attempt of this run is treated as offline.
  bool connection_open() const { return connection_open_; }

 private:
  struct Config;
  void Run();
  bool Wait(int64_t ms);  // false when stopped
  int ReadConfig(const std::string& body, Config* c);
  int Download(const Config& c);

  Options opt_;
  std::function<void(const UpdateOffer&)> on_offer_;
  bool connection_open_ = true;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards the wait only
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace kv
