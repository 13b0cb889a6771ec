// Update package extraction: a 7z archive read with libarchive, driven like
// a small command-line extractor ("l" list, "t" test, "e" extract without
// paths, "x" extract with full paths). "l" with an entry name extracts that
// one entry (the sender takes the new updater out of a package this way).
//
// Every entry is checked before anything is written: an absolute path, a
// ".." component, or a link that points outside the output folder is refused
// and reported; no write ever follows a link that is already in the folder.
// Each file is written under a temporary name beside its target and renamed
// over it, so a running program file is replaced, never truncated in place.
#pragma once

#include <ostream>
#include <string>

namespace kv {

struct ExtractRequest {
  std::string command;           // "l", "t", "e" or "x" (exact, lower case)
  std::string archive;           // absolute or relative to the current directory
  std::string entry;             // "l" only: the one entry to extract (whole path, any case)
  std::string output_dir = ".";  // where "e", "x" and "l" with an entry write
  bool framed_errors = false;    // the updater prints errors as "\nERROR: %s\n"
};

// Internal error numbers; they choose the closing message.
enum ExtractError {
  kExtractOk = 0,
  kExtractNoMemory = 2,
  kExtractCrc = 3,
  kExtractUnsupported = 4,
  kExtractIo = 11,
};

// Runs the request; progress and messages go to `out` (may be null).
// Returns 0 on success, 1 on any failure.
int ExtractPackage(const ExtractRequest& request, std::ostream* out);

// True when `path` (an entry path with "/" separators) stays inside the
// folder it is extracted into: relative, and no ".." component.
bool IsSafeEntryPath(const std::string& path);
// True when a link at `link_path` pointing at `target` resolves inside the
// folder (judged by its text: relative, never above the folder).
bool IsSafeLinkTarget(const std::string& link_path, const std::string& target);

}  // namespace kv
