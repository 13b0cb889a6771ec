#include "dlna/url_password.h"

#include "core/log.h"
#include "core/text_scramble.h"
#include "dlna/renderer_name.h"
#include "platform/codepage.h"

namespace kv {
namespace {

// The first `max` UTF-16 units of a UTF-8 text (a surrogate pair is not cut).
std::string FirstChars(std::string_view utf8, size_t max) {
  std::u16string wide = Utf8ToUtf16(utf8);
  // A text that is short enough is returned unchanged, without a round trip through UTF-16.
  if (wide.size() <= max) return std::string(utf8);
  size_t n = max;
  // If the last kept unit is a high surrogate, its pair would be split, so that unit is dropped
  // too. For example, with max 3 and units A, B, high, low, only A and B remain.
  if (n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  wide.resize(n);
  return Utf16ToUtf8(wide);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a "file://" URL: empty host or "localhost", then an
// absolute path, percent-decoded. nullopt for other hosts, bad escapes and
// paths with a NUL.
std::optional<std::string> FileUrlToPath(std::string_view url) {
  std::string_view rest = url.substr(7);  // after "file://"
  // Only 9 characters are removed, so the slash after "localhost" stays as the path's first
  // character.
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with('/')) return std::nullopt;
  // A query or fragment is not part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    const int hi = i + 1 < rest.size() ? HexValue(rest[i + 1]) : -1;
    const int lo = i + 2 < rest.size() ? HexValue(rest[i + 2]) : -1;
    // A % needs two hex digits after it, so a trailing "%4" or a "%zz" rejects the whole URL.
    // Example: "%41" gives 4*16+1 = 65.
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    path += c;
    // Together with the loop's own increment, this moves past the % and both digits.
    i += 2;
  }
  return path;
}

}  // namespace

UrlEntry ParseUrlEntry(std::string_view text) {
  UrlEntry e;
  // The cut happens before any parsing, so a longer text is parsed as its first 1023 units only.
  std::string t = FirstChars(text, kUrlUsedChars);
  if (t.starts_with("file://")) {
    std::optional<std::string> path = FileUrlToPath(t);
    if (!path) return e;
    t = std::move(*path);
  }
  if (IsNetworkUrl(t)) {
    const size_t scheme = t.rfind("://");
    e.media_file_name = t.substr(t.find('/', scheme));
  } else if (t.starts_with('/') && t.find('\0') == std::string::npos) {
    e.media_file_name = LastSegment(t);
  } else {
    return e;
  }
  // usable is set only on these two branches; every early return leaves the entry empty and
  // unusable.
  e.usable = true;
  e.media_path = std::move(t);
  return e;
}

std::string UrlDialogCaption(const StringTable& strings, const TextConv& conv,
                             std::string_view renderer) {
  return strings.Get("IDS_MANUALSENDER") + " " + Utf16ToUtf8(conv.AnsiToWide(renderer));
}

bool UrlDialogState::Open(std::string_view renderer) {
  // The target is replaced even while a dialog is already open, so the open dialog pushes to the
  // renderer named last.
  target_ = SelectedNameFrom(renderer);
  if (open_) return false;
  open_ = true;
  return true;
}

PushOutcome UrlDialogState::Close(bool confirmed, std::string_view text, MediaPush& push) {
  open_ = false;
  if (!confirmed || text.empty()) return PushOutcome::kBadPath;
  UrlEntry entry = ParseUrlEntry(text);
  if (!entry.usable) return PushOutcome::kBadPath;
  return push.PasteUrlTo(target_, std::move(entry.media_path), std::move(entry.media_file_name));
}

std::string PasswordStore::Encode(std::string_view typed, const TextConv& conv) {
  // The password is cut to kPasswordMaxChars (10) UTF-16 units before conversion to the ANSI code
  // page. It is then scrambled in place and written as hex.
  std::u16string wide = Utf8ToUtf16(FirstChars(typed, kPasswordMaxChars));
  std::string bytes = conv.WideToAnsi(wide);
  ScrambleText(&bytes);
  return BytesToHex(bytes, true);
}

void PasswordStore::Remove(const std::string& renderer) {
  std::lock_guard<std::mutex> g(lock_);
  passwords_.erase(renderer);
}

void PasswordStore::Store(const std::string& renderer, std::string hex) {
  std::lock_guard<std::mutex> g(lock_);
  passwords_[renderer] = std::move(hex);
}

std::optional<std::string> PasswordStore::Lookup(const std::string& renderer) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = passwords_.find(renderer);
  // An entry holding an empty text counts as no password.
  if (it == passwords_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

PasswordPrompt::PasswordPrompt(ProgramState& state, RendererController& controller,
                               PasswordStore& store, MediaPush& push, const TextConv& conv)
    : state_(state), controller_(controller), store_(store), push_(push), conv_(conv) {}

std::string PasswordPrompt::SelectedName() const {
  std::lock_guard<std::mutex> g(state_.renderer_list_lock);
  return controller_.list().selected_name;
}

bool PasswordPrompt::OnPasswordNeeded() {
  {
    // The lock order is the push lock first, then the renderer-list lock, which SelectedName takes
    // inside it.
    std::lock_guard<std::mutex> push(state_.push_lock);
    store_.Remove(SelectedName());
  }
  // The stored password is removed even when a dialog is already open.
  if (open_) return false;
  open_ = true;
  return true;
}

PushOutcome PasswordPrompt::OnClosed(bool confirmed, std::string_view typed) {
  open_ = false;
  if (!confirmed || typed.empty()) return PushOutcome::kBadPath;
  const std::string hex = PasswordStore::Encode(typed, conv_);
  KV_LOG(0, "password: stored for the selected renderer, push repeated\n");
  // The name is read and the password stored inside RepeatPush's callback. hex is captured by
  // reference and stays alive until RepeatPush returns.
  return push_.RepeatPush([&] { store_.Store(SelectedName(), hex); });
}

}  // namespace kv
