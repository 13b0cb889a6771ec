// g2g_reader --screen WxH [--warmup S] [--seconds S] [--max-age MS]
// Reads a player's decoded pictures as YUV4MPEG2 on standard input, reads
// the clock pattern from the luma of each one the moment it has arrived
// whole, and prints one line:
//   first_ms=<start to first picture> pictures=<read> refused=<no pattern>
//   p50_ms=<median delay> p95_ms=<95th percentile> fps=<pictures per second>
// over the pictures that arrive from `warmup` to `warmup + seconds` seconds
// after the first one; then it ends (the player sees a closed pipe).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock_pattern.h"

namespace {

// One line up to '\n' of at most `limit` bytes; false at the end or when longer.
bool ReadLine(std::FILE* f, std::string& line, size_t limit) {
  line.clear();
  for (int ch; (ch = std::fgetc(f)) != EOF;) {
    if (ch == '\n') return true;
    if (line.size() >= limit) return false;
    line.push_back(static_cast<char>(ch));
  }
  return false;
}

// The size of one picture's samples from the stream header's C tag.
size_t PictureBytes(int w, int h, const std::string& chroma) {
  const size_t luma = static_cast<size_t>(w) * h;
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (chroma.rfind("mono", 0) == 0) return luma;
  if (chroma.rfind("444", 0) == 0) return 3 * luma;
  if (chroma.rfind("422", 0) == 0) return luma + 2 * cw * h;
  if (chroma.rfind("411", 0) == 0) return luma + 2 * ((w + 3) / 4) * h;
  return luma + 2 * cw * ch;  // 420 in all its sitings, the default
}

double Percentile(std::vector<int> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int sw = 0, sh = 0;
  double warmup = 2, seconds = 8;
  int max_age = 20000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--screen" && i + 1 < argc && std::sscanf(argv[++i], "%dx%d", &sw, &sh) == 2) {
    } else if (a == "--warmup" && i + 1 < argc) {
      warmup = std::atof(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--max-age" && i + 1 < argc) {
      max_age = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: g2g_reader --screen WxH [--warmup S] [--seconds S]\n");
      return 2;
    }
  }
  if (sw < kv::g2g::kBits || sh <= 0) {
    std::fprintf(stderr, "--screen WxH is required\n");
    return 2;
  }
  const uint32_t start = kv::g2g::MonotonicMs();
  std::string line;
  if (!ReadLine(stdin, line, 1024) || line.rfind("YUV4MPEG2 ", 0) != 0) {
    std::fprintf(stderr, "no YUV4MPEG2 stream on standard input\n");
    return 1;
  }
  int w = 0, h = 0;
  std::string chroma = "420";
  for (size_t p = 0; p < line.size();) {
    size_t e = line.find(' ', p);
    if (e == std::string::npos) e = line.size();
    const std::string tag = line.substr(p, e - p);
    if (tag.size() > 1 && tag[0] == 'W') w = std::atoi(tag.c_str() + 1);
    if (tag.size() > 1 && tag[0] == 'H') h = std::atoi(tag.c_str() + 1);
    if (tag.size() > 1 && tag[0] == 'C') chroma = tag.substr(1);
    p = e + 1;
  }
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) {
    std::fprintf(stderr, "bad picture size in \"%s\"\n", line.c_str());
    return 1;
  }
  std::vector<uint8_t> picture(PictureBytes(w, h, chroma));
  std::vector<int> ages;
  int pictures = 0, refused = 0;
  uint32_t first = 0;
  bool have_first = false;
  while (ReadLine(stdin, line, 1024) && line.rfind("FRAME", 0) == 0) {
    if (std::fread(picture.data(), 1, picture.size(), stdin) != picture.size()) break;
    const uint32_t now = kv::g2g::MonotonicMs();
    if (!have_first) {
      first = now;
      have_first = true;
    }
    const double since_first = (now - first) / 1000.0;
    if (since_first >= warmup + seconds) break;
    ++pictures;
    const auto painted = kv::g2g::ReadLuma(picture.data(), w, w, h, sw, sh);
    if (!painted || kv::g2g::Age(now, *painted) < 0 || kv::g2g::Age(now, *painted) > max_age) {
      ++refused;
      continue;
    }
    if (since_first >= warmup) ages.push_back(kv::g2g::Age(now, *painted));
  }
  std::printf("first_ms=%d pictures=%d refused=%d counted=%zu p50_ms=%.0f p95_ms=%.0f fps=%.1f\n",
              have_first ? static_cast<int>(first - start) : -1, pictures, refused, ages.size(),
              Percentile(ages, 0.5), Percentile(ages, 0.95), ages.size() / seconds);
  std::fflush(stdout);
  return ages.empty() ? 1 : 0;
}
