/*
 * Builds and queries a locked list of one folder's media files in natural name order. Rebuild
 * scans the folder outside the lock, keeps regular files whose names match the audio, video or
 * image lists, sorts and caps them, and swaps the result in under the lock. Next and Previous find
 * a file name in that list and step to its neighbour.
 */
#include "dlna/folder_playlist.h"

#include <algorithm>
#include <filesystem>

#include "mediaserver/media_types.h"

namespace kv {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// -1, 0, 1 by name order without the byte-order tie-break.
int NaturalCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      // Compare the values: without leading zeros, the longer run is larger.
      size_t zi = i, zj = j;
      while (zi + 1 < ei && a[zi] == '0') ++zi;
      while (zj + 1 < ej && b[zj] == '0') ++zj;
      // The loops above stop one digit short of the run's end, so "000" compares as "0"; "ep2"
      // against "ep10" has value runs of length 1 and 2 and returns -1.
      if (ei - zi != ej - zj) return ei - zi < ej - zj ? -1 : 1;
      // Runs of the same length compare digit by digit, which orders them by value.
      if (int c = a.substr(zi, ei - zi).compare(b.substr(zj, ej - zj)); c != 0)
        return c < 0 ? -1 : 1;
      // Equal values: fewer leading zeros first ("1" before "01").
      if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const unsigned char x = static_cast<unsigned char>(Lower(a[i]));
    const unsigned char y = static_cast<unsigned char>(Lower(b[j]));
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  // A name that is a prefix of the other comes first.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string_view NameOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsMediaName(std::string_view name) {
  return IsInMediaList(name, AudioList()) || IsInMediaList(name, VideoList()) ||
         IsInMediaList(name, ImageList());
}

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  int c = NaturalCompare(a, b);
  // Ties such as "A.mp3" and "a.mp3" fall back to byte order, so 'A' sorts first.
  return c != 0 ? c < 0 : a < b;
}

std::string FolderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

void FolderPlaylist::Rebuild(std::string_view media_path) {
  const std::string folder = FolderOf(media_path);
  std::vector<std::string> names;
  if (!folder.empty()) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // On an open or step error ec is set and the loop ends, keeping the names found so far.
    fs::directory_iterator it(fs::path(folder), fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      std::string name = it->path().filename().string();
      if (!IsMediaName(name)) continue;
      names.push_back(std::move(name));
      // Keep the memory bounded: sort and cut whenever the list doubles.
      if (names.size() >= 2 * kMaxEntries) {
        // Cutting to the first kMaxEntries in order never drops a name the final list would keep,
        // since each dropped name already has that many smaller ones.
        std::sort(names.begin(), names.end(), NaturalLess);
        names.resize(kMaxEntries);
      }
    }
  }
  std::sort(names.begin(), names.end(), NaturalLess);
  if (names.size() > kMaxEntries) names.resize(kMaxEntries);
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& n : names) paths.push_back(folder + n);
  // The lock covers only the swap, so readers never wait on the directory scan.
  std::lock_guard g(lock_);
  entries_ = std::move(paths);
}

void FolderPlaylist::Clear() {
  std::lock_guard g(lock_);
  entries_.clear();
}

std::vector<std::string> FolderPlaylist::entries() const {
  std::lock_guard g(lock_);
  return entries_;
}

size_t FolderPlaylist::size() const {
  std::lock_guard g(lock_);
  return entries_.size();
}

std::optional<std::string> FolderPlaylist::Next(std::string_view media_file_name) const {
  std::lock_guard g(lock_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    // The first match wins; with one entry, Next returns that same entry.
    if (NameOf(entries_[i]) == media_file_name) return entries_[(i + 1) % entries_.size()];
  }
  return std::nullopt;
}

std::optional<std::string> FolderPlaylist::Previous(std::string_view media_file_name) const {
  std::lock_guard g(lock_);
  // Searches from the end, so with duplicate names the last match is used; index 0 wraps to the
  // last entry.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (NameOf(entries_[i]) == media_file_name) {
      return entries_[i == 0 ? entries_.size() - 1 : i - 1];
    }
  }
  return std::nullopt;
}

}  // namespace kv
