// The folder playlist: the media files (audio, video and image lists) of the
// folder of the pushed file, in the order a file manager shows names, for
// the play controller's Next and Previous and the automatic advance.
//
// Threads: rebuilt by the renderer events (a library thread) at the first
// play of a media push; read by the play controller (user-interface thread).
// One lock of its own, a leaf: nothing else is taken while it is held.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Name order as a file manager shows it: letters without regard to case
// (ASCII), runs of digits by their value ("ep2" before "ep10"); names equal
// that way fall back to plain byte order, so the order is total.
bool NaturalLess(std::string_view a, std::string_view b);

// The folder of a path: everything up to and including its last "/"; empty
// when it has none.
std::string FolderOf(std::string_view path);

class FolderPlaylist {
 public:
  // A folder with more media files than this lists only the first ones by
  // name order (bounds the memory of a huge folder).
  static constexpr size_t kMaxEntries = 10000;

  // Lists the folder of `media_path`: regular files (links followed) whose
  // names are in the audio, video or image list, as full paths, sorted by
  // NaturalLess. An empty folder text or an unreadable folder gives an empty
  // playlist.
  void Rebuild(std::string_view media_path);
  void Clear();

  std::vector<std::string> entries() const;
  size_t size() const;
  bool empty() const { return size() == 0; }

  // The entry after (before) the one whose file name is `media_file_name`,
  // wrapping at the ends; nullopt when no entry has that name.
  std::optional<std::string> Next(std::string_view media_file_name) const;
  std::optional<std::string> Previous(std::string_view media_file_name) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> entries_;
};

}  // namespace kv
