// What the renderer events need from the folder playlist and resume list
// (built separately). The events hold a pointer that may be null: then the
// first play of a media push neither resumes nor rebuilds the folder list.
#pragma once

#include <cstdint>

namespace kv {

class PlaylistHook {
 public:
  virtual ~PlaylistHook() = default;
  // Seconds stored in the resume list for the media path of the latest push;
  // 0 when the path has no entry. Called on a library thread.
  virtual int64_t ResumeSecondsForPushedMedia() = 0;
  // Records the folder of the pushed media path and rebuilds that folder's
  // media list. Called on a library thread.
  virtual void RebuildFolderOfPushedMedia() = 0;
};

}  // namespace kv
