// Photo preparation: before a picture goes to a renderer it may be replaced
// by a smaller or turned JPEG copy. Large pictures are reduced in one integer
// step to fit a 1920 x 1080 frame; the rotate button turns the picture
// clockwise by 90, 180 or 270 degrees; a picture whose EXIF orientation says
// it is stored sideways is turned upright first (many televisions ignore the
// tag). The copy goes to one fixed file in a private per-user folder, which
// the media file server then serves in place of the source.
//
// Plain C++; the image work (Qt's image classes) lives in photo_image.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_util.h"

namespace kv {

// The fixed name of the prepared picture.
inline constexpr const char* kPreparedPhotoName = "8OH6J5G1Q8996QJ1.als";
// Pictures up to this size that fit the frame and need no turn go out as
// they are.
inline constexpr int64_t kPhotoKeepBytes = 1048576;
inline constexpr int kPhotoFrameWidth = 1920;
inline constexpr int kPhotoFrameHeight = 1080;
// Source files above this size are not read for preparation (pushed as they
// are).
inline constexpr int64_t kPhotoMaxSourceBytes = 256LL * 1024 * 1024;

// 0, 90, 180 or 270 for any multiple of 90 (negative ones too); 0 otherwise.
int NormalizeAngle(int angle);

// The integer scale divisor of an upright width x height: by the height
// (/ 1080) when width / height, as a float, is at most 16/9, else by the
// width (/ 1920); at least 1.
int PhotoDivisor(int width, int height);

struct PhotoPlan {
  int divisor = 1;
  int scaled_width = 0, scaled_height = 0;  // upright size / divisor
  int out_width = 0, out_height = 0;        // exchanged for 90 and 270
  bool turned = false;       // the copy differs from the source by a turn (angle or EXIF)
  bool keep_source = false;  // no copy at all: the source goes out unchanged
};

// The plan for an upright width x height picture of `source_bytes` bytes, to
// be turned clockwise by `angle`, whose file is stored sideways when
// `exif_turned`. The source is kept when the divisor is 1, the file is at most
// 1 MiB and nothing needs turning.
PhotoPlan PlanPhoto(int width, int height, int64_t source_bytes, int angle, bool exif_turned);

// Whether a copy of `copy_bytes` replaces the source: it exists and is either
// smaller than the source or turned.
bool UseCopy(int64_t copy_bytes, int64_t source_bytes, bool turned);

// What the image work reports about a picture (photo_image.cpp).
struct PhotoProbe {
  int width = 0, height = 0;  // upright, after the EXIF orientation
  bool exif_turned = false;   // the orientation tag asks for a turn or mirror
};

// Reads the picture's size and orientation from `bytes`, deciding the format
// by content; nullopt when it cannot be decoded.
std::optional<PhotoProbe> ProbePhoto(std::string_view bytes);

// Decodes `bytes`, turns it upright by its EXIF orientation, scales it to the
// plan's scaled size, lays it on black (transparent parts become black),
// turns it clockwise by `angle` and encodes it as JPEG at the encoder's
// default quality. nullopt when decoding or encoding fails.
std::optional<std::string> RenderPreparedJpeg(std::string_view bytes, const PhotoPlan& plan,
                                              int angle);

// The private per-user folder of the prepared picture. The folder is mode
// 0700 and owned by this user; the file is written under a new name and
// renamed into place, so a link planted at the fixed name is replaced, never
// followed. Thread-safe as far as the file system is; the callers (pushes)
// are serialised by the push lock.
class PreparedPhotoFolder {
 public:
  // `$XDG_RUNTIME_DIR/KorvelPcSender` when the runtime folder is usable (ours,
  // no access for others), else a new private folder under $TMPDIR or /tmp,
  // removed again by the destructor.
  static std::unique_ptr<PreparedPhotoFolder> Open();
  // The folder `name` inside `base` (tests), created when missing; the same
  // checks apply. Null when the folder cannot be made private.
  static std::unique_ptr<PreparedPhotoFolder> OpenIn(const std::string& base,
                                                     const std::string& name);
  ~PreparedPhotoFolder();
  PreparedPhotoFolder(const PreparedPhotoFolder&) = delete;
  PreparedPhotoFolder& operator=(const PreparedPhotoFolder&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + kPreparedPhotoName.
  std::string PreparedPath() const;
  // Writes `bytes` as the prepared picture. False on any failure (nothing
  // half-written stays behind).
  bool Write(std::string_view bytes) const;

 private:
  PreparedPhotoFolder(std::string path, UniqueFd dir, bool remove_at_end);
  std::string path_;
  UniqueFd dir_;
  bool remove_at_end_;
};

// The path to push for a picture: `path` itself, or the prepared picture in
// `folder` (null folder: always `path`). `source_bytes` is the file's size
// (-1 when unknown). Also used by the photo show of the folder playlist.
std::string PreparePhoto(const std::string& path, int64_t source_bytes, int angle,
                         const PreparedPhotoFolder* folder);

}  // namespace kv
