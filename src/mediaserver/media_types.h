// What a local file is, by its extension: the MIME table the media file
// server puts into Content-Type, and the three media class lists (image,
// audio, video) that decide whether and as what a file can be pushed.
// All tables are constant; any thread may read them without a lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Lower-case extension without the dot -> content type (103 keys).
using MimeTable = std::map<std::string, std::string, std::less<>>;
const MimeTable& TheMimeTable();

// Content type for the extension text after the last "." of a name; the
// extension is lower-cased (ASCII) first. nullopt when it is not listed (the
// media file server then answers "application/octet-stream").
std::optional<std::string> LookupMimeType(std::string_view extension);

// A media class list: lower-case extensions with their leading dot, in the
// order the program fills them.
using MediaList = std::vector<std::string>;
const MediaList& ImageList();  // 24 entries
const MediaList& AudioList();  // 37 entries
const MediaList& VideoList();  // 43 entries

// 1 when the extension of `path` (UTF-8; from its last "." to the end,
// lower-cased) is an entry of `list`, else 0. A path without "." or whose
// only "." is its first character is in no list.
int IsInMediaList(std::string_view path, const MediaList& list);

}  // namespace kv
