// Small files written whole or not at all: the new content goes to a fresh
// file beside the target and is renamed over it, so a crash or a full disk
// mid-write leaves the old file as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Writes `bytes` to `path` through a temporary file in the same folder
// (created exclusively, never through a link), synced before the rename.
// The folder must exist. False, with the old file untouched, on any failure.
bool WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0600);

// The content of a regular file of at most `max_bytes`; nullopt when it is
// missing, larger, not a regular file, or unreadable. Links are not followed.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t max_bytes);

// Creates `path` and its missing parents with `mode` (like mkdir -p).
bool MakeDirectories(const std::string& path, unsigned mode = 0700);

}  // namespace kv
