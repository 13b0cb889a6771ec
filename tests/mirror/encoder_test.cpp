// The H.264 encoder: parameters per encode setting, the shape of the first
// packet, and the tips of a failed open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_test_support.h"
#include "receiver/h264_decoder.h"
#include "mirror/h264_encoder.h"

extern "C" {
#include <libavutil/buffer.h>
}

namespace kv {
namespace {

// Encodes one grey picture; returns the packet bytes.
std::vector<uint8_t> EncodeOne(H264Encoder& enc, int w, int h, uint8_t luma = 90) {
  // Allocates one I420 picture: a full luma plane plus two quarter-size chroma planes, so 3/2 of
  // w*h bytes (1351680 for 1280x704), plus the padding the codec may read past the end.
  AVBufferRef* buf = av_buffer_alloc(w * h * 3 / 2 + AV_INPUT_BUFFER_PADDING_SIZE);
  memset(buf->data, luma, w * h);
  // Both chroma planes are set to 128, the neutral value, so the picture is a flat grey of the
  // given luma.
  memset(buf->data + w * h, 128, w * h / 2);
  // V starts after luma and U, at w*h + w*h/4 = w*h*5/4.
  uint8_t* planes[3] = {buf->data, buf->data + w * h, buf->data + w * h * 5 / 4};
  const int strides[3] = {w, w / 2, w / 2};
  AVPacket* pkt = av_packet_alloc();
  // Encode returns the packet's byte count; only a positive count is copied, so a closed encoder
  // or an empty result gives an empty vector.
  const int n = enc.Encode(buf, planes, strides, pkt);
  std::vector<uint8_t> out;
  if (n > 0) out.assign(pkt->data, pkt->data + n);
  av_packet_free(&pkt);
  av_buffer_unref(&buf);
  return out;
}

// The encoder's option text from the SEI of the first packet.
std::string EncoderOptions(const std::vector<uint8_t>& packet) {
  const std::string bytes(packet.begin(), packet.end());
  const size_t at = bytes.find("options: ");
  if (at == std::string::npos) return {};
  // Skips the 9 characters of "options: " and reads up to the next NUL. The added spaces let each
  // " key=value " search match only whole tokens.
  return " " + std::string(bytes.c_str() + at + 9) + " ";
}

TEST(H264EncoderTest, ParametersFollowTheEncodeSetting) {
  struct Case {
    int setting;
    int qmax;
    int64_t bit_rate;
    int fps, gop;
    const char* x264_rate;  // in the encoder's own option text
  };
  // For settings 1 to 3 the key interval is three times the frame rate (20→60, 25→75, 30→90).
  // Setting 7 leaves rate control to the library, so its -1 values are never checked.
  const Case cases[] = {
      {1, 15, 4000000, 20, 60, " rc=abr mbtree=0 bitrate=4000 "},
      {2, 20, 2000000, 25, 75, " rc=abr mbtree=0 bitrate=2000 "},
      {3, 25, 1000000, 30, 90, " rc=abr mbtree=0 bitrate=1000 "},
      {7, -1, -1, 25, 75, " crf=23.0 "},  // library defaults: constant quality
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    H264Encoder enc;
    H264Encoder::OpenFailure failure;
    ASSERT_TRUE(enc.Open(c.setting, 1280, 704, &failure));
    const AVCodecContext* ctx = enc.context();
    if (c.qmax > 0) {
      EXPECT_EQ(ctx->qmax, c.qmax);
      EXPECT_EQ(ctx->bit_rate, c.bit_rate);
    }
    EXPECT_EQ(ctx->time_base.num, 1);
    EXPECT_EQ(ctx->time_base.den, c.fps);
    EXPECT_EQ(ctx->gop_size, c.gop);
    EXPECT_EQ(ctx->max_b_frames, 0);
    EXPECT_EQ(ctx->qmin, 10);
    EXPECT_EQ(ctx->max_qdiff, 4);
    EXPECT_EQ(ctx->me_range, 16);
    EXPECT_EQ(ctx->thread_count, 4);
    EXPECT_EQ(ctx->thread_type, FF_THREAD_SLICE);

    const auto packet = EncodeOne(enc, 1280, 704);
    ASSERT_GT(packet.size(), 5u);
    const std::string opts = EncoderOptions(packet);
    ASSERT_FALSE(opts.empty());
    // What reached libx264: the preset, tune and x264opts and the table.
    for (const char* want :
         {" bframes=0 ", " mbtree=0 ", " sliced_threads=1 ", " threads=4 ", " qpmin=10 ",
          " qpstep=4 ", " me_range=16 ", " cabac=0 ", " me=dia ", " subme=0 ", " deblock=0:0:0 "}) {
      EXPECT_NE(opts.find(want), std::string::npos) << want << " in" << opts;
    }
    // The keyint option text must match the context's gop_size.
    EXPECT_NE(opts.find(" keyint=" + std::to_string(c.gop) + " "), std::string::npos) << opts;
    EXPECT_NE(opts.find(c.x264_rate), std::string::npos) << opts;
    // qpmax and qcomp are checked only for the settings that cap the rate.
    if (c.qmax > 0) {
      EXPECT_NE(opts.find(" qpmax=" + std::to_string(c.qmax) + " "), std::string::npos);
      EXPECT_NE(opts.find(" qcomp=0.60 "), std::string::npos);
    }
  }
}

// What a decoder reads back from the stream: the colour description of the
// size's matrix, limited range, and the samples' shape from the source size.
TEST(H264EncoderTest, StreamDescribesColoursAndSampleShape) {
  struct Case {
    int width, height, source_width, source_height;
    AVColorSpace matrix;
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
    int sar_num, sar_den;
  };
  // SAR is source_width*height / (width*source_height). For example, 1920*704 / (1280*1080)
  // reduces to 44/45, and 800*576 / (800*600) to 24/25. In these cases the 800-wide size gets
  // SMPTE 170M and the 1280-wide sizes get BT.709.
  const Case cases[] = {
      {1280, 704, 1920, 1080, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, 44, 45},
      {1280, 704, 1280, 720, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, 44, 45},
      {800, 576, 800, 600, AVCOL_SPC_SMPTE170M, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, 24, 25},
      {1280, 1024, 1280, 1024, AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    H264Encoder enc;
    H264Encoder::OpenFailure failure;
    ASSERT_TRUE(enc.Open(1, c.width, c.height, &failure, c.source_width, c.source_height));
    const auto packet = EncodeOne(enc, c.width, c.height);
    receiver::H264Decoder decoder;
    int pictures = 0;
    decoder.Decode(packet.data(), packet.size(), [&](const AVFrame& f) {
      ++pictures;
      EXPECT_EQ(f.colorspace, c.matrix);
      EXPECT_EQ(f.color_primaries, c.primaries);
      EXPECT_EQ(f.color_trc, c.transfer);
      EXPECT_EQ(f.color_range, AVCOL_RANGE_MPEG);
      EXPECT_EQ(f.sample_aspect_ratio.num, c.sar_num);
      EXPECT_EQ(f.sample_aspect_ratio.den, c.sar_den);
    });
    // Confirms that the callback, and so its checks, ran for exactly one frame.
    EXPECT_EQ(pictures, 1);
  }
}

TEST(H264EncoderTest, FirstPacketStartsWithParameterSetsThenSei) {
  H264Encoder enc;
  H264Encoder::OpenFailure failure;
  ASSERT_TRUE(enc.Open(1, 1280, 704, &failure));
  const auto first = EncodeOne(enc, 1280, 704);
  ASSERT_GT(first.size(), 16u);
  // The packet begins with a four-byte Annex B start code.
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[1], 0);
  EXPECT_EQ(first[2], 0);
  EXPECT_EQ(first[3], 1);
  // The low five bits of the NAL header give the unit type, and 7 is an SPS.
  EXPECT_EQ(first[4] & 0x1f, 7) << "SPS at the fifth byte";
  // 0x68 is the header of a PPS (type 8); SEI, type 6, is searched after a three-byte start code.
  const long pps = test::Find(first.data(), first.size(), {0, 0, 0, 1, 0x68});
  const long sei = test::Find(first.data(), first.size(), {0, 0, 1, 6});
  ASSERT_GT(pps, 4);
  ASSERT_GT(sei, pps) << "SEI follows SPS and PPS";

  receiver::H264Decoder decoder;
  ASSERT_TRUE(decoder.Decode(first.data(), first.size()));
  EXPECT_EQ(decoder.width(), 1280);
  EXPECT_EQ(decoder.height(), 704);
  EXPECT_NEAR(decoder.Y(640, 352), 90, 3);

  // Later pictures come one packet each, without parameter sets; the next
  // open starts a new stream with them again.
  for (int i = 0; i < 5; ++i) {
    // Luma steps from 100 to 140; the last picture, at i = 4, sets the 140 checked below.
    const auto p = EncodeOne(enc, 1280, 704, static_cast<uint8_t>(100 + i * 10));
    ASSERT_FALSE(p.empty());
    EXPECT_NE(p[4] & 0x1f, 7);
    ASSERT_TRUE(decoder.Decode(p.data(), p.size()));
  }
  EXPECT_NEAR(decoder.Y(640, 352), 140, 3);
  // Reopening with another setting and size must put the SPS first again.
  ASSERT_TRUE(enc.Open(3, 800, 448, &failure));
  const auto again = EncodeOne(enc, 800, 448);
  ASSERT_GT(again.size(), 5u);
  EXPECT_EQ(again[4] & 0x1f, 7);
}

TEST(H264EncoderTest, BadSizesFailAtOpenWithTheLibraryError) {
  H264Encoder enc;
  H264Encoder::OpenFailure failure;
  // Odd width, zero height, negative width and an oversized width all fail the same way.
  for (auto [w, h] : {std::pair{1281, 704}, {1280, 0}, {-32, 64}, {16384, 64}}) {
    EXPECT_FALSE(enc.Open(1, w, h, &failure));
    EXPECT_EQ(failure.stage, 3);
    EXPECT_EQ(failure.code, AVERROR(EINVAL));
    EXPECT_FALSE(enc.is_open());
  }
  // The failed opens leave nothing to encode with, so the helper returns no bytes.
  EXPECT_TRUE(EncodeOne(enc, 64, 64).empty()) << "a closed encoder encodes nothing";
}

}  // namespace
}  // namespace kv
