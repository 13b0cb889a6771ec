// Shared pieces of the update tests: a private folder, small files, and
// packages written at test time (7zz for ordinary ones, libarchive's 7z
// writer for hostile entry names and links).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kv::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kv-update-test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Packs the contents of `folder` into `archive` with 7zz (paths relative to
// the folder). Returns 7zz's exit status.
inline int Pack7zz(const std::string& folder, const std::string& archive,
                   const std::string& extra = "") {
  std::string cmd = "cd '" + folder + "' && 7zz a -bd -bso0 -bsp0 " + extra + " '" + archive +
                    "' . >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

// One entry of a package written with libarchive.
struct RawEntry {
  std::string name;
  std::string data;           // file content
  std::string link;           // non-empty: a symbolic link to this target
  bool directory = false;
};

inline bool WriteRaw7z(const std::string& archive_path, const std::vector<RawEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  bool ok = archive_write_open_filename(a, archive_path.c_str()) == ARCHIVE_OK;
  for (const RawEntry& r : entries) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, r.name.c_str());
    if (r.directory) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (!r.link.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, r.link.c_str());
      archive_entry_set_perm(e, 0777);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(r.data.size()));
    }
    ok = archive_write_header(a, e) == ARCHIVE_OK;
    if (ok && !r.data.empty()) {
      ok = archive_write_data(a, r.data.data(), r.data.size()) ==
           static_cast<la_ssize_t>(r.data.size());
    }
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace kv::test
