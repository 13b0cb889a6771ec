/*
 * Lists, tests or extracts 7z packages with libarchive for the commands "l", "t", "e" and "x", and
 * writes a text report to an optional stream. Extractor::Run opens the archive and, for commands
 * that write, the output folder, then passes each entry to Entry. Entry prints the entry, checks
 * its path and opens folders below the output folder without following links. It writes data
 * through Decode into an exclusively created temporary name, then renames that over the final
 * name. Write failures are recorded and extraction goes on, library errors stop it, and Finish
 * turns the result into a message and a return value of 0 or 1.
 */
#include "update/package_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "core/text_utils.h"

namespace kv {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Move-only owner of a descriptor whose Close reports close's result; used for the output folder
// and for written files.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes and reports whether the close succeeded.
  bool Close() {
    if (fd_ < 0) return true;
    int r = close(fd_);
    fd_ = -1;
    return r == 0;
  }

 private:
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Keeps empty parts: "a//b/" gives {"a", "", "b", ""}, and "" gives {""}. Because the loop runs
// while start <= size, a trailing slash adds an empty last part.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Opens (and with `create`, makes) each folder of `parts` below `root`,
// never following a link.
Fd OpenDirChain(int root, const std::vector<std::string>& parts, bool create) {
  // Works on a duplicate, so the moves and closes below never close root itself.
  Fd cur(fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (const std::string& p : parts) {
    // Empty and "." parts are skipped; ".." parts have already been refused by IsSafeEntryPath
    // before Entry calls this.
    if (p.empty() || p == ".") continue;
    if (create) mkdirat(cur.get(), p.c_str(), 0755);  // an existing folder is fine
    // O_NOFOLLOW makes a symlinked folder fail to open, so a link written by an earlier entry
    // cannot redirect later writes outside the output folder.
    Fd next(openat(cur.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Any missing or unopenable part gives an invalid Fd.
    if (!next.ok()) return Fd();
    cur = std::move(next);
  }
  return cur;
}

// A free temporary name in `dir`, created exclusively (regular file) or
// reserved for a link.
std::string TempName(unsigned n) {
  // Names depend on the process id and n, for example ".kvx-1234-0"; a name is only used if the
  // exclusive create or symlinkat in Entry succeeds, and EEXIST moves on to the next n.
  return ".kvx-" + std::to_string(getpid()) + "-" + std::to_string(n);
}

std::string ListAttributes(archive_entry* e) {
  const mode_t mode = archive_entry_mode(e);
  const bool dir = archive_entry_filetype(e) == AE_IFDIR;
  const char* name = archive_entry_pathname(e);
  const char* base = name ? std::strrchr(name, '/') : nullptr;
  base = base ? base + 1 : (name ? name : "");
  // Five flag columns, each "." when unset: D for a folder, R when the owner write bit is clear, H
  // for a name starting with ".", A for anything not a folder; the fourth column stays ".". A
  // read-only file ".cfg" gives ".RH.A".
  std::string a = ".....";
  if (dir) a[0] = 'D';
  if (!(mode & 0200)) a[1] = 'R';
  if (base[0] == '.') a[2] = 'H';
  if (!dir) a[4] = 'A';
  return a;
}

std::string ListTime(archive_entry* e) {
  // 19 spaces keep the columns aligned; that is the width of "YYYY-MM-DD HH:MM:SS".
  if (!archive_entry_mtime_is_set(e)) return std::string(19, ' ');
  time_t t = archive_entry_mtime(e);
  tm parts{};
  // The listing shows local time.
  localtime_r(&t, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
  return buf;
}

// The name as it is listed: control bytes as "_", at most 255 bytes.
std::string ListName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (out.size() >= 255) break;
    // Bytes below 0x20 and 0x7f become "_", so a name cannot break the layout of the report.
    out.push_back(c < 0x20 || c == 0x7f ? '_' : static_cast<char>(c));
  }
  return out;
}

int LibraryError(archive* a) {
  // ENOMEM maps to kExtractNoMemory, an error text that mentions CRC maps to kExtractCrc, and
  // anything else maps to kExtractUnsupported.
  if (archive_errno(a) == ENOMEM) return kExtractNoMemory;
  const char* s = archive_error_string(a);
  if (s && (std::strstr(s, "CRC") || std::strstr(s, "crc"))) return kExtractCrc;
  return kExtractUnsupported;
}

class Extractor {
 public:
  Extractor(const ExtractRequest& r, std::ostream* out) : req_(r), out_(out) {}

  int Run() {
    // ARCHIVE_VERSION_ONLY_STRING is a string literal, joined to the surrounding literals.
    Print("\n7z package extractor (libarchive " ARCHIVE_VERSION_ONLY_STRING ")\n\n");
    Fd in(open(req_.archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) {
      Error("can not open input file");
      // This early failure returns 1 directly, without Finish, so no closing result line is
      // printed.
      return 1;
    }
    ArchivePtr a(archive_read_new());
    if (!a) return Finish(kExtractNoMemory);
    archive_read_support_format_7zip(a.get());
    if (archive_read_open_fd(a.get(), in.get(), 65536) != ARCHIVE_OK) {
      return Finish(LibraryError(a.get()));
    }
    const std::string& c = req_.command;
    // The command is checked only after the archive has opened, so an unopenable archive is
    // reported first.
    if (c != "l" && c != "t" && c != "e" && c != "x") {
      Error("incorrect command");
      return Finish(kExtractIo, /*printed=*/true);
    }
    // "l" with an entry name also writes, because it extracts the matching listed entry.
    const bool writes = c == "e" || c == "x" || (c == "l" && !req_.entry.empty());
    if (writes) {
      // An empty output_dir means the current folder; every openat for the output starts from this
      // descriptor.
      out_dir_ = Fd(open(req_.output_dir.empty() ? "." : req_.output_dir.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!out_dir_.ok()) {
        Error("can not open output file");
        return Finish(kExtractIo, true);
      }
    }
    int res = kExtractOk;
    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      // Headers read with ARCHIVE_OK or ARCHIVE_WARN are processed; anything lower stops the loop
      // with a mapped error.
      if (r < ARCHIVE_WARN) {
        res = LibraryError(a.get());
        break;
      }
      int er = Entry(a.get(), e);
      if (er == kExtractIo) {
        io_error_ = true;  // a write failure goes on with the next entry
      } else if (er != kExtractOk) {
        res = er;
        break;
      }
    }
    // A run whose only failures were writes still ends as kExtractIo, so Finish returns 1.
    if (res == kExtractOk && io_error_) res = kExtractIo;
    return Finish(res);
  }

 private:
  // Returns kExtractOk, kExtractIo (go on) or a library error (stop).
  int Entry(archive* a, archive_entry* e) {
    const std::string& c = req_.command;
    const mode_t type = archive_entry_filetype(e);
    const bool dir = type == AE_IFDIR;
    // Folders are only created for "x"; "e" flattens paths, and "l" and "t" have nothing to do for
    // a folder.
    if (dir && c != "x") return kExtractOk;
    const char* raw = archive_entry_pathname_utf8(e);
    // Falls back to the stored name when no UTF-8 form is available.
    if (!raw) raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    bool extract = c != "l";
    if (c == "l") {
      char size[32];
      std::snprintf(size, sizeof size, "%lld", static_cast<long long>(archive_entry_size(e)));
      char line[64];
      std::snprintf(line, sizeof line, "%s %s %10s  ", ListAttributes(e).c_str(),
                    ListTime(e).c_str(), size);
      Print(std::string(line) + ListName(name) + "\n");
      // Matching ignores ASCII case, so the entry "README" also selects "readme", and every
      // matching entry is written.
      extract = !req_.entry.empty() && EqualsIgnoringAsciiCase(req_.entry, name);
      if (!extract) return kExtractOk;
    }
    Print(std::string(c == "t" ? "Testing    " : "Extracting ") + ListName(name) + "\n");
    // Decode with no open Fd only reads the data, which is enough to check it.
    if (c == "t") return Decode(a, Fd(), nullptr);

    // Where it goes: the full path for "x", the last part otherwise.
    std::string rel = name;
    if (c != "x") {
      size_t slash = rel.rfind('/');
      // "e" keeps only the last part: "a/b/c.txt" becomes "c.txt".
      if (slash != std::string::npos) rel = rel.substr(slash + 1);
    }
    const bool unsafe_link =
        type == AE_IFLNK &&
        !IsSafeLinkTarget(rel, archive_entry_symlink(e) ? archive_entry_symlink(e) : "/");
    // Hard links are never written, and rel must be relative and free of ".." parts and
    // backslashes.
    if (!IsSafeEntryPath(rel) || rel.empty() || rel == "." || archive_entry_hardlink(e) ||
        unsafe_link) {
      Error("unsafe entry path, not written: " + ListName(name));
      return kExtractIo;
    }
    std::vector<std::string> parts = SplitPath(rel);
    if (dir) {
      // With create set to true, every missing folder along the path is made.
      Fd d = OpenDirChain(out_dir_.get(), parts, true);
      if (!d.ok()) {
        Error("can not open output file");
        return kExtractIo;
      }
      return kExtractOk;
    }
    // parts is never empty here, because SplitPath always returns at least one part.
    const std::string leaf = parts.back();
    parts.pop_back();
    // Only "x" creates intermediate folders; for the other commands rel has a single part, so
    // parts is empty and d is the output folder itself.
    Fd d = OpenDirChain(out_dir_.get(), parts, c == "x");
    // Rejects names such as "a/." whose last part names no file.
    if (!d.ok() || leaf.empty() || leaf == "." || leaf == "..") {
      Error("can not open output file");
      return kExtractIo;
    }
    std::string tmp;
    // Up to 100 names are tried; EEXIST moves on to the next n, and any other error stops the
    // loop.
    for (unsigned n = 0; n < 100 && tmp.empty(); ++n) {
      std::string t = TempName(n);
      if (type == AE_IFLNK) {
        // The link is created under the temporary name with the archive's target, without being
        // followed, and then renamed into place.
        if (symlinkat(archive_entry_symlink(e), d.get(), t.c_str()) == 0)
          tmp = t;
        else if (errno != EEXIST)
          break;
      } else if (type == AE_IFREG) {
        Fd f(
            openat(d.get(), t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (f.ok()) {
          tmp = t;
          // f is moved into Decode, which closes it at the end and reports write or close failures
          // through tmp_failed_.
          int r = Decode(a, std::move(f), &tmp_failed_);
          // A library error or a write failure removes the partial file; tmp_failed_ is cleared
          // for the next entry.
          if (r != kExtractOk || tmp_failed_) {
            unlinkat(d.get(), tmp.c_str(), 0);
            tmp_failed_ = false;
            // A library error is passed on so that Run stops; a write failure becomes kExtractIo
            // so that Run goes on.
            return r == kExtractOk ? kExtractIo : r;
          }
          // Permission bits of the entry (never set-id bits).
          fchmodat(d.get(), tmp.c_str(), (archive_entry_mode(e) & 0777) | 0200, 0);
          if (archive_entry_mtime_is_set(e)) {
            // UTIME_OMIT leaves the access time alone; only the modification time is set, with
            // zero nanoseconds.
            timespec ts[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), 0}};
            utimensat(d.get(), tmp.c_str(), ts, 0);
          }
        } else if (errno != EEXIST) {
          break;
        }
      } else {
        // Any entry type other than a regular file, a link or a folder is refused.
        Error("unsupported entry type, not written: " + ListName(name));
        return kExtractIo;
      }
    }
    // Reached when all 100 names were taken, or when creation failed with an error other than
    // EEXIST.
    if (tmp.empty()) {
      Error("can not open output file");
      return kExtractIo;
    }
    // renameat replaces an existing file of that name in one step, so the final name never holds
    // partial data.
    if (renameat(d.get(), tmp.c_str(), d.get(), leaf.c_str()) != 0) {
      unlinkat(d.get(), tmp.c_str(), 0);
      Error("can not open output file");
      return kExtractIo;
    }
    return kExtractOk;
  }

  // Decodes the current entry's data into `f` (nothing written when it is
  // not open). Decoding errors are the library's; write errors set *failed.
  int Decode(archive* a, Fd f, bool* failed) {
    char buf[65536];
    for (;;) {
      // Reading continues after an ARCHIVE_WARN from a data read.
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (n == ARCHIVE_WARN) continue;
        return LibraryError(a);
      }
      // Without a file, as for "t", the data is decoded and discarded.
      if (!f.ok()) continue;
      const char* p = buf;
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        ssize_t w = write(f.get(), p, left);
        // A write interrupted by a signal is retried, and partial writes advance p until the whole
        // piece is written.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          Error("can not write output file");
          *failed = true;
          return kExtractOk;  // the rest of the entry is skipped by the library
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    // A failing close is reported as well, since close can also report a write error.
    if (f.ok() && !f.Close()) {
      Error("can not close output file");
      *failed = true;
    }
    return kExtractOk;
  }

  // Only kExtractOk gives 0; every other result prints its message and gives 1.
  int Finish(int res, bool printed = false) {
    switch (res) {
      case kExtractOk:
        Print("\nEverything is Ok\n");
        return 0;
      case kExtractUnsupported:
        Error("decoder doesn't support this archive");
        break;
      case kExtractNoMemory:
        Error("can not allocate memory");
        break;
      case kExtractCrc:
        Error("CRC error");
        break;
      default:
        // printed suppresses the number only when the caller has already reported a kExtractIo
        // failure.
        if (!printed || res != kExtractIo) Print("\nERROR #" + std::to_string(res) + "\n");
        break;
    }
    return 1;
  }

  void Print(const std::string& s) {
    if (out_) *out_ << s;
  }
  void Error(const std::string& s) {
    // With framed_errors the text is wrapped as "\nERROR: text\n"; otherwise it is the bare text
    // followed by a newline.
    Print(req_.framed_errors ? "\nERROR: " + s + "\n" : s + "\n");
  }

  // Held as a reference, so the request must outlive the Extractor, as it does inside
  // ExtractPackage.
  const ExtractRequest& req_;
  std::ostream* out_;
  Fd out_dir_;
  bool io_error_ = false;
  // Set by Decode for a write or close failure of the current file; Entry clears it after removing
  // that file.
  bool tmp_failed_ = false;
};

}  // namespace

bool IsSafeEntryPath(const std::string& path) {
  // Absolute paths, backslashes and any ".." part are refused: "a/../b" fails, while "a/./b"
  // passes.
  if (path.empty() || path[0] == '/' || path.find('\\') != std::string::npos) return false;
  for (const std::string& p : SplitPath(path)) {
    if (p == "..") return false;
  }
  return true;
}

bool IsSafeLinkTarget(const std::string& link_path, const std::string& target) {
  if (target.empty() || target[0] == '/' || target.find('\\') != std::string::npos) return false;
  // Depth of the folder the link sits in, then walk the target from there.
  long depth = 0;
  std::vector<std::string> parts = SplitPath(link_path);
  // Drops the link's own name, leaving only its folders.
  parts.pop_back();
  for (const std::string& p : parts) {
    if (p == "..") return false;
    if (!p.empty() && p != ".") ++depth;
  }
  for (const std::string& p : SplitPath(target)) {
    if (p == "..") {
      // The target may not climb above the top of the extracted tree. For link "a/l", target
      // "../x" is allowed (depth 1 goes to 0), but "../../x" is not.
      if (--depth < 0) return false;
    } else if (!p.empty() && p != ".") {
      // Each ordinary part goes one level down, so "b/../../x" from the top fails only at the
      // second "..".
      ++depth;
    }
  }
  return true;
}

int ExtractPackage(const ExtractRequest& request, std::ostream* out) {
  // A new Extractor is made for each call, and its Run result is returned directly.
  Extractor x(request, out);
  return x.Run();
}

}  // namespace kv
