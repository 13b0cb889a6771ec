// Times photo preparation of one picture: prints the median of N runs in
// milliseconds and the size of the copy.
//   photo_bench <picture> [runs, default 5] [angle, default 0]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dlna/photo_prep.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: photo_bench <picture> [runs] [angle]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int angle = argc > 3 ? std::atoi(argv[3]) : 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 1;
  char base[] = "/tmp/kv_photo_bench_XXXXXX";
  if (!::mkdtemp(base)) return 1;
  auto folder = kv::PreparedPhotoFolder::OpenIn(base, "out");
  if (!folder) return 1;
  std::vector<double> ms;
  std::string got;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    got = kv::PreparePhoto(path, st.st_size, angle, folder.get());
    auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  struct stat out {};
  ::stat(got.c_str(), &out);
  std::printf("prepare: median %.1f ms of %d runs (min %.1f, max %.1f), copy %lld bytes%s\n",
              ms[ms.size() / 2], runs, ms.front(), ms.back(), static_cast<long long>(out.st_size),
              got == path ? " (source kept)" : "");
  ::unlink(folder->PreparedPath().c_str());
  ::rmdir(folder->path().c_str());
  ::rmdir(base);
  return 0;
}
