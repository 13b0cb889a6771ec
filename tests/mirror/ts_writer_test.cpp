#include "mirror/ts_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

// What a reader makes of the transport packets: per PID the payloads joined
// into units (a unit starts at a packet with the start flag), the PCRs and
// random access flags of the units' first packets, and the faults seen.
struct Parsed {
  std::map<int, std::vector<Bytes>> units;
  std::map<int, std::vector<int64_t>> pcrs;  // -1 where a unit has none
  std::map<int, std::vector<bool>> random_access;
  std::vector<int> pid_order;  // PID of every unit start, in order
  std::string faults;
};

Parsed Parse(const Bytes& ts) {
  Parsed p;
  std::map<int, int> counter;
  if (ts.size() % kTsPacketSize != 0) p.faults += "length;";
  for (size_t at = 0; at + kTsPacketSize <= ts.size(); at += kTsPacketSize) {
    const uint8_t* k = ts.data() + at;
    if (k[0] != 0x47) p.faults += "sync;";
    const bool start = (k[1] & 0x40) != 0;
    const int pid = ((k[1] & 0x1F) << 8) | k[2];
    const int afc = (k[3] >> 4) & 3;
    const int cc = k[3] & 0x0F;
    if (counter.count(pid) && cc != ((counter[pid] + 1) & 0x0F)) p.faults += "counter;";
    counter[pid] = cc;
    size_t payload = 4;
    int64_t pcr = -1;
    bool rai = false;
    if (afc & 2) {
      const size_t len = k[4];
      if (len > 183) p.faults += "af length;";
      if (len > 0) {
        rai = (k[5] & 0x40) != 0;
        if (k[5] & 0x10) {
          pcr = (int64_t{k[6]} << 25) | (k[7] << 17) | (k[8] << 9) | (k[9] << 1) | (k[10] >> 7);
        }
        for (size_t i = 6 + ((k[5] & 0x10) ? 6 : 0); i < 5 + len; ++i) {
          if (k[i] != 0xFF) p.faults += "stuffing;";
        }
      }
      payload = 5 + len;
    }
    if (!(afc & 1)) p.faults += "no payload;";
    if (start) {
      p.units[pid].emplace_back();
      p.pcrs[pid].push_back(pcr);
      p.random_access[pid].push_back(rai);
      p.pid_order.push_back(pid);
    } else if (pcr >= 0 || rai) {
      p.faults += "flags after start;";
    }
    if (p.units[pid].empty()) {
      p.faults += "payload before start;";
      continue;
    }
    p.units[pid].back().insert(p.units[pid].back().end(), k + payload, k + kTsPacketSize);
  }
  return p;
}

int64_t PesPts(const Bytes& pes) {
  return (int64_t{pes[9] & 0x0E} << 29) | (pes[10] << 22) | ((pes[11] >> 1) << 15) |
         (pes[12] << 7) | (pes[13] >> 1);
}

Bytes PesPayload(const Bytes& pes) {
  return Bytes(pes.begin() + 9 + pes[8], pes.end());
}

const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes kAud = {0, 0, 0, 1, 0x09, 0xF0};

Bytes Picture(size_t slice_bytes, bool with_sps) {
  Bytes b;
  if (with_sps) {
    b = kSps;
    b.insert(b.end(), kPps.begin(), kPps.end());
  }
  const Bytes slice_head = {0, 0, 0, 1, 0x65};
  b.insert(b.end(), slice_head.begin(), slice_head.end());
  for (size_t i = 0; i < slice_bytes; ++i) b.push_back(static_cast<uint8_t>(0x10 + i % 200));
  return b;
}

TEST(TsCrc, CheckValueAndTables) {
  const char* check = "123456789";
  EXPECT_EQ(TsCrc32(reinterpret_cast<const uint8_t*>(check), 9), 0x0376E6E7u);

  TsMuxer muxer;
  Bytes out;
  muxer.AppendTables(&out);
  const Parsed p = Parse(out);
  ASSERT_EQ(p.faults, "");
  for (int pid : {0, kTsPmtPid}) {
    ASSERT_EQ(p.units.at(pid).size(), 1u);
    const Bytes& u = p.units.at(pid)[0];
    ASSERT_EQ(u[0], 0);  // pointer field
    const size_t section = 3 + (((u[2] & 0x0F) << 8) | u[3]);
    // The CRC over a section with its CRC leaves no remainder.
    EXPECT_EQ(TsCrc32(u.data() + 1, section), 0u) << pid;
  }
  // The PMT names one stream, H.264, on the video PID (also the PCR PID).
  const Bytes& pmt = p.units.at(kTsPmtPid)[0];
  EXPECT_EQ(((pmt[2] & 0x0F) << 8) | pmt[3], 18);
  EXPECT_EQ(((pmt[9] & 0x1F) << 8) | pmt[10], kTsVideoPid);
  EXPECT_EQ(pmt[13], 0x1B);
  EXPECT_EQ(((pmt[14] & 0x1F) << 8) | pmt[15], kTsVideoPid);
}

// Pictures of every size around the packet boundaries come back whole, with
// an access unit delimiter in front, time stamps in 90 kHz, and the PCR and
// random access flag on the picture's first packet.
TEST(TsMuxer, PicturesSurviveSplitting) {
  for (size_t slice : {0u, 1u, 150u, 151u, 152u, 153u, 160u, 300u, 335u, 336u, 337u, 5000u}) {
    TsMuxer muxer;
    Bytes out;
    const Bytes key = Picture(slice, true);
    const Bytes next = Picture(slice + 7, false);
    muxer.AppendPicture(key.data(), key.size(), true, 0, {}, &out);
    muxer.AppendPicture(next.data(), next.size(), false, 50, {}, &out);
    const Parsed p = Parse(out);
    ASSERT_EQ(p.faults, "") << slice;
    const auto& video = p.units.at(kTsVideoPid);
    ASSERT_EQ(video.size(), 2u) << slice;
    for (int i = 0; i < 2; ++i) {
      const Bytes& pes = video[i];
      ASSERT_GE(pes.size(), 14u);
      EXPECT_EQ(Bytes(pes.begin(), pes.begin() + 4), (Bytes{0, 0, 1, 0xE0})) << slice;
      Bytes want = kAud;
      const Bytes& pic = i == 0 ? key : next;
      want.insert(want.end(), pic.begin(), pic.end());
      EXPECT_EQ(PesPayload(pes), want) << slice;
      const int64_t ms = i == 0 ? 0 : 50;
      EXPECT_EQ(PesPts(pes), (ms + kTsPtsDelayMs) * 90) << slice;
      EXPECT_EQ(p.pcrs.at(kTsVideoPid)[i], ms * 90) << slice;
      EXPECT_EQ(p.random_access.at(kTsVideoPid)[i], i == 0) << slice;
    }
  }
}

// The tables lead the stream and come again before every key picture; a key
// picture without parameter sets gets the session's in front, one with them
// does not get them twice.
TEST(TsMuxer, TablesAndParameterSetsBeforeKeyPictures) {
  Bytes sets = kSps;
  sets.insert(sets.end(), kPps.begin(), kPps.end());
  TsMuxer muxer;
  Bytes out;
  const Bytes first = Picture(40, true), inter = Picture(40, false), bare_key = Picture(40, false);
  muxer.AppendPicture(first.data(), first.size(), true, 0, sets, &out);
  muxer.AppendPicture(inter.data(), inter.size(), false, 50, sets, &out);
  muxer.AppendPicture(bare_key.data(), bare_key.size(), true, 100, sets, &out);
  const Parsed p = Parse(out);
  ASSERT_EQ(p.faults, "");
  EXPECT_EQ(p.pid_order, (std::vector<int>{0, kTsPmtPid, kTsVideoPid, kTsVideoPid, 0,
                                                kTsPmtPid, kTsVideoPid}));
  const auto& video = p.units.at(kTsVideoPid);
  Bytes want = kAud;
  want.insert(want.end(), first.begin(), first.end());
  EXPECT_EQ(PesPayload(video[0]), want);
  want = kAud;
  want.insert(want.end(), sets.begin(), sets.end());
  want.insert(want.end(), bare_key.begin(), bare_key.end());
  EXPECT_EQ(PesPayload(video[2]), want);
}

}  // namespace
}  // namespace kv
