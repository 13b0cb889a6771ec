// The logic of the two small dialogs that complete the push paths:
// "Assigned URL Playback" (a network URL or a local path typed or pasted for a
// renderer of the "Paste media URL to" submenu) and "Password Required" (a
// renderer answered 401 to SetAVTransportURI: the password goes, scrambled,
// into the metadata of every later push to it, and the push is repeated).
// The Qt views in widgets/ only draw them and report how they closed.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/string_table.h"
#include "core/text_utils.h"
#include "dlna/media_push.h"

namespace kv {

// Longest text the URL dialog's field holds, and the part that is used.
inline constexpr int kUrlFieldMaxChars = 1024;
inline constexpr size_t kUrlUsedChars = 1023;
// Longest password the password dialog's field holds.
inline constexpr int kPasswordMaxChars = 10;

// What the URL dialog's text becomes for a push.
struct UrlEntry {
  bool usable = false;
  std::string media_path;       // the network URL or the local path
  std::string media_file_name;  // for a URL the text from the "//" on
};

// The rules of the URL dialog's text (at most 1023 characters are used): a
// network URL ("http://", "https://", "mms://", "rtsp://", "rtmp://") goes out
// as it is, its file name the text from the first "/" of the last "://"; an
// absolute path goes out as a file, its name the part after the last "/"; a
// "file://" URL of this computer (empty host or "localhost") becomes its
// decoded absolute path. Anything else is not usable.
UrlEntry ParseUrlEntry(std::string_view text);

// The caption of the URL dialog for a renderer name of the menu snapshot (in
// the ANSI code page): IDS_MANUALSENDER and the name joined by "%s %s", UTF-8.
std::string UrlDialogCaption(const StringTable& strings, const TextConv& conv,
                             std::string_view renderer);

// The URL dialog's state: its target renderer and whether it is open. Main
// thread only.
class UrlDialogState {
 public:
  // "Paste media URL to" `renderer` (at most 255 bytes are kept). True when a
  // new dialog is to be shown; false when the open dialog was retargeted.
  bool Open(std::string_view renderer);
  // The dialog closed; with `confirmed` and a non-empty text the entry is
  // pushed to the target renderer. Clears the open flag in every case.
  PushOutcome Close(bool confirmed, std::string_view text, MediaPush& push);

  bool is_open() const { return open_; }
  const std::string& target() const { return target_; }

 private:
  bool open_ = false;
  std::string target_;
};

// Stored passwords by renderer name (the selected renderer name's text): the
// upper-case hexadecimal form of the scrambled password. Kept for the
// process's life, never written anywhere. Changes are made under the push
// lock; lookups run inside pushes under the renderer-list lock. Its own lock
// is a leaf: nothing is taken while it is held.
class PasswordStore {
 public:
  // The stored text of a typed password (UTF-8): its first 10 characters in
  // the ANSI code page, scrambled, two upper-case hexadecimal digits a byte.
  static std::string Encode(std::string_view typed, const TextConv& conv);

  void Remove(const std::string& renderer);
  void Store(const std::string& renderer, std::string hex);
  // The stored text, or nullopt when none (or an empty one) is stored.
  std::optional<std::string> Lookup(const std::string& renderer) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> passwords_;
};

// The password dialog's state. Main thread only.
class PasswordPrompt {
 public:
  PasswordPrompt(ProgramState& state, RendererController& controller, PasswordStore& store,
                 MediaPush& push, const TextConv& conv);

  // Message 0x410: the selected renderer's password is removed (under the
  // push lock). True when the dialog is to be shown now; false while one is
  // open already.
  bool OnPasswordNeeded();
  // The dialog closed. With `confirmed` and a non-empty password: the
  // password is stored for the selected renderer and the push repeated, both
  // under the push lock. Clears the open flag in every case.
  PushOutcome OnClosed(bool confirmed, std::string_view typed);

  bool is_open() const { return open_; }

 private:
  std::string SelectedName() const;

  ProgramState& state_;
  RendererController& controller_;
  PasswordStore& store_;
  MediaPush& push_;
  const TextConv& conv_;
  bool open_ = false;
};

}  // namespace kv
