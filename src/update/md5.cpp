/*
 * Streams a file through OpenSSL's EVP MD5 in 64 KiB reads and writes the digest as lower-case
 * hex; SameMd5 compares two such strings ignoring case. Any open, read or digest failure gives an
 * empty string, which SameMd5 never accepts.
 */
#include "update/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>

namespace kv {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Closes the descriptor on every return path of FileMd5.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::string FileMd5(const std::string& path) {
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return {};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // A missing context or a failed initialization gives an empty result, the same as an unreadable
  // file.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = read(f.fd, buf, sizeof buf);
    // Reads interrupted by a signal are retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return {};
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives two digits, high nibble first: 0x3f becomes "3f", so MD5's 16 bytes give 32
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 15]);
  }
  return hex;
}

bool SameMd5(const std::string& a, const std::string& b) {
  // Only a's characters are checked for being hex; b must match them ignoring case, so a non-hex
  // byte in b can never match.
  if (a.size() != 32 || b.size() != 32) return false;
  for (size_t i = 0; i < 32; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(a[i]))) return false;
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace kv
