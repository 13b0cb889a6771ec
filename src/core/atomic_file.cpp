/*
 * Small POSIX file helpers: replacing a file by one rename, reading a bounded regular file whole,
 * and creating each folder of a path. Each reports failure by its return value.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace kv {

bool WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  std::random_device random;
  std::string temp;
  int fd = -1;
  // Up to eight random names are tried; only EEXIST leads to another try.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = path + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(random() % 1000000);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // fsync comes before rename, so the final name never points at data not yet on disk.
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  // On any failure the temporary file goes and path keeps its old contents.
  if (!ok) unlink(temp.c_str());
  return ok;
}

std::optional<std::string> ReadSmallFile(const std::string& path, size_t max_bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= max_bytes) {
    // Reading one byte past the limit catches a file that grew after fstat; e.g. max 4096 with
    // 4097 bytes read gives nullopt.
    std::string text(max_bytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got <= max_bytes) {
      text.resize(got);
      out = std::move(text);
    }
  }
  close(fd);
  return out;
}

bool MakeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  // Search starts at index 1, so "/a/b" makes "/a" then "/a/b".
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  // mkdir also reports EEXIST for a plain file, so the result is checked to be a directory.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kv
