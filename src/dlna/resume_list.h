// The resume list: where the user stopped watching each pushed media file,
// so that the next push of that file resumes there. At most 50 entries,
// oldest first, kept in a file of UTF-16LE lines "path*seconds\r\n" (no
// byte-order mark).
//
// Threads: the timers and the play controller (user-interface thread) update
// it; the renderer events (library threads) look paths up. One lock of its
// own, a leaf: nothing else is taken while it is held.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class ResumeList {
 public:
  static constexpr size_t kMaxEntries = 50;
  // A position within this many seconds of either end is not worth keeping.
  static constexpr int64_t kMarginSeconds = 30;
  // Longest line read back, in UTF-16 code units with its line end (a Linux
  // path holds up to 4095 bytes). Longer lines are skipped whole, and paths
  // that would make one are not stored.
  static constexpr size_t kMaxLineUnits = 4096 + 16;
  // Bytes of the file read at most (50 lines of the longest kind fit).
  static constexpr size_t kMaxFileBytes = 1 << 20;

  struct Entry {
    std::string path;  // UTF-8
    int seconds = 0;
    bool operator==(const Entry&) const = default;
  };

  // Replaces the list by the good entries of `file` (none when the file is
  // absent, unreadable or not a regular file). Reading stops after 50 good
  // entries; lines of 5 code units or fewer (line end included) and lines
  // without a path, a "*" and a number after it are skipped.
  void Load(const std::string& file);

  // The stored seconds of `path` (exact compare), 0 when it has none.
  int Lookup(std::string_view path) const;

  // The save step for a position of `path`: a position above 30 s and more
  // than 30 s before the end sets the entry (in place when present;
  // otherwise appended, the oldest dropped first when the list is full);
  // any other position removes the entry. Then the file is rewritten unless
  // the list is empty (the file then keeps its old content). True when the
  // file was written.
  bool SaveStep(const std::string& file, std::string_view path, int64_t position_s,
                int64_t duration_s);

  // Rewrites `file` with every entry unless the list is empty. The text goes
  // to a temporary file in the same folder, which then replaces the old one,
  // so a failure part-way never loses the previous list. False when nothing
  // was written.
  bool Save(const std::string& file) const;

  std::vector<Entry> entries() const;

  // One line of the file without its line end: the path is everything
  // before the last "*" (a Linux path may hold "*"), the number follows it
  // (leading blanks and a sign allowed, anything after its digits ignored).
  static std::optional<Entry> ParseLine(std::u16string_view line);
  // "path*seconds\r\n" as UTF-16.
  static std::u16string FormatLine(const Entry& e);
  // Whether a path can be stored: valid UTF-8, no line break, short enough.
  static bool Storable(std::string_view path);

 private:
  bool SaveLocked(const std::string& file) const;

  mutable std::mutex lock_;
  std::vector<Entry> entries_;
};

}  // namespace kv
