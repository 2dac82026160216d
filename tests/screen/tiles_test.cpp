#include "screen/tiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "stream_recorder.h"

namespace ov {
namespace {

using testing::decodeJpeg;
using testing::readFrames;

std::vector<std::uint8_t> blank(int w, int h) {
  return std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 4, 0);
}

std::vector<std::uint8_t> noise(int w, int h, unsigned seed) {
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  std::mt19937 gen(seed);
  for (auto& b : px)
    b = static_cast<std::uint8_t>(gen());
  return px;
}

// XOR with a non-zero value changes the byte whatever it held. Touching the same byte twice would
// restore it, so a case must list each position once.
void touch(std::vector<std::uint8_t>& px, int width, int x, int y, int byte = 0) {
  px[(static_cast<size_t>(y) * width + x) * 4 + byte] ^= 0x5a;
}

// Strips are cut from the top and the last one takes the remainder: 1080 = 16 * 64 + 56 gives 17
// strips, while 1024 = 16 * 64 gives 16 full ones and no empty extra.
TEST(SplitRows, StripsOfSixtyFourRows) {
  struct Case {
    ScreenRect area;
    size_t count;
    int lastHeight;
  } cases[] = {
      {{0, 0, 1920, 1080}, 17, 56},
      {{0, 0, 1280, 1024}, 16, 64},
      {{0, 0, 100, 1}, 1, 1},
      {{0, 0, 64, 65}, 2, 1},
  };
  for (const Case& c : cases) {
    std::vector<ScreenRect> out;
    splitRows(c.area, out);
    ASSERT_EQ(out.size(), c.count) << c.area.w << "x" << c.area.h;
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(out[i].x, 0);
      EXPECT_EQ(out[i].y, static_cast<int>(i) * 64);
      EXPECT_EQ(out[i].w, c.area.w);
    }
    EXPECT_EQ(out.back().h, c.lastHeight);
  }
}

// One changed byte marks its whole 64 by 64 block, and marked neighbours in a band merge. Pixel
// (130, 70) lies in column 130 / 64 = 2 and row 1, hence (128, 64). Columns 0 to 2 join to a width
// of 192, but x = 300 is in column 4 and stays apart because column 3 is clean. Blocks are cut at
// the frame's edge: columns 14 and 15 of a 1000 wide frame span 896 to 999, so 104 pixels.
TEST(DiffBlocks, ChangedAreas) {
  struct Case {
    const char* name;
    int width, height;
    std::vector<std::array<int, 3>> touches;  // x, y, byte
    std::vector<ScreenRect> want;
  } cases[] = {
      {"nothing", 1920, 1080, {}, {}},
      {"one pixel", 1920, 1080, {{130, 70, 0}}, {{128, 64, 64, 64}}},
      {"the ignored fourth byte counts too", 1920, 1080, {{130, 70, 3}}, {{128, 64, 64, 64}}},
      {"three neighbours, a gap, one more",
       1920,
       1080,
       {{0, 0, 0}, {64, 63, 1}, {191, 10, 2}, {300, 5, 0}},
       {{0, 0, 192, 64}, {256, 0, 64, 64}}},
      {"run reaching a narrow last block ends at the edge",
       1000,
       200,
       {{930, 150, 0}, {999, 160, 0}},
       {{896, 128, 104, 64}}},
      {"bands from the top, runs from the left",
       1920,
       1080,
       {{1900, 1079, 0}, {5, 1079, 0}, {700, 0, 0}},
       {{704 - 64, 0, 64, 64}, {0, 1024, 64, 56}, {1856, 1024, 64, 56}}},
      {"small display", 10, 10, {{9, 9, 0}}, {{0, 0, 10, 10}}},
  };
  for (const Case& c : cases) {
    auto before = noise(c.width, c.height, 7);
    auto after = before;
    for (const auto& t : c.touches)
      touch(after, c.width, t[0], t[1], t[2]);
    std::vector<ScreenRect> got{{1, 2, 3, 4}};  // cleared first
    diffBlocks(before.data(), after.data(), c.width, c.height, got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Pins the byte order as well as the fields: 32-bit values go out low byte first, so 1920 = 0x0780
// becomes 80 07 00 00. The fourth byte differs between the three kinds of message.
TEST(Messages, ByteForByte) {
  auto start = frameStartMessage(0x01020304, 1920, 1080);
  EXPECT_EQ(std::vector<std::uint8_t>(start.begin(), start.end()),
            (std::vector<std::uint8_t>{0x52, 0x43, 2, 1, 4, 3, 2, 1, 0x80, 0x07, 0, 0, 0x38, 0x04,
                                       0, 0}));
  auto end = frameEndMessage(0xfffffffe);
  EXPECT_EQ(std::vector<std::uint8_t>(end.begin(), end.end()),
            (std::vector<std::uint8_t>{0x52, 0x43, 2, 6, 0xfe, 0xff, 0xff, 0xff}));
  std::uint8_t header[kImageRectHeaderBytes];
  imageRectHeader(header, 7, ScreenRect{128, 64, 1920, 56});
  // The header is an array, so sizeof gives its full length. The expected list has 25 bytes, which
  // pins kImageRectHeaderBytes too.
  EXPECT_EQ(std::vector<std::uint8_t>(header, header + sizeof header),
            (std::vector<std::uint8_t>{0x52, 0x43, 2, 4,    7,    0, 0, 0,  128, 0, 0, 0, 64,
                                       0,    0,    0, 0x80, 0x07, 0, 0, 56, 0,   0, 0, 1}));
}

// The rectangle starts away from the frame's corner and is narrower than the frame. Mixing up its
// offset or the stride would pick other pixels, which the colour comparison at the end is there to
// catch.
TEST(TileEncoder, BaselineJpegOfTheRectangleAtItsOffsetAndStride) {
  const int width = 300, height = 200;
  std::vector<std::uint8_t> frame;
  testing::paintDesktopLike(frame, width, height, 3);
  TileEncoder enc;
  const ScreenRect rect{37, 21, 101, 64};
  auto msg = enc.imageRect(9, frame.data(), width, rect);
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  std::string m(*msg);
  EXPECT_EQ(testing::u32At(m, 4), 9u);
  EXPECT_EQ(testing::u32At(m, 8), 37u);
  EXPECT_EQ(testing::u32At(m, 20), 64u);
  std::string_view jpeg = std::string_view(m).substr(kImageRectHeaderBytes);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(static_cast<std::uint8_t>(jpeg[0]), 0xff);
  EXPECT_EQ(static_cast<std::uint8_t>(jpeg[1]), 0xd8);
  // FF C0 opens a baseline frame header and FF C2 a progressive one. Compressed image data can't
  // imitate them, because JPEG follows a data byte of FF with a zero.
  EXPECT_NE(jpeg.find("\xff\xc0"), std::string_view::npos) << "baseline frame header";
  EXPECT_EQ(jpeg.find("\xff\xc2"), std::string_view::npos) << "not progressive";
  auto d = decodeJpeg(jpeg);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->w, rect.w);
  ASSERT_EQ(d->h, rect.h);
  std::vector<std::uint8_t> want(static_cast<size_t>(rect.w) * rect.h * 4);
  for (int y = 0; y < rect.h; y++)
    std::memcpy(want.data() + static_cast<size_t>(y) * rect.w * 4,
                frame.data() + (static_cast<size_t>(rect.y + y) * width + rect.x) * 4,
                static_cast<size_t>(rect.w) * 4);
  auto err = testing::compareColours(want, d->bgrx, rect.w);
  EXPECT_LT(err.mean, 6.0);
}

// Sends through a writer and reads back what it produced.
struct Sent {
  Error err;
  std::vector<std::string> messages;
};
Sent writeFrame(size_t maxMessage, const std::vector<std::uint8_t>& frame, int width, int height,
                std::vector<ScreenRect> rects) {
  FrameWriter writer(maxMessage);
  Sent out;
  out.err = writer.sendFrame(5, frame.data(), width, height, rects, [&](std::string_view m) {
    out.messages.emplace_back(m);
    return Error();
  });
  return out;
}

// Size of the whole message with its header, the figure a writer's limit applies to. The sequence
// number doesn't change it, as the header has a fixed length. A failed encoding gives 0.
size_t encodedSize(const std::vector<std::uint8_t>& frame, int stride, ScreenRect r) {
  TileEncoder enc;
  auto m = enc.imageRect(1, frame.data(), stride, r);
  return m.ok() ? m->size() : 0;
}

TEST(FrameWriter, OversizedStripSplitsAtItsMiddleColumn) {
  const int width = 1920, height = 64;
  auto frame = noise(width, height, 11);
  const ScreenRect strip{0, 0, width, height};
  const ScreenRect left{0, 0, 960, 64}, right{960, 0, 960, 64};
  const size_t whole = encodedSize(frame, width, strip);
  const size_t halves = std::max(encodedSize(frame, width, left), encodedSize(frame, width, right));
  // With the larger half as the limit, both halves fit and the whole strip doesn't. That forces
  // exactly one split, at 1920 / 2 = 960, with the left half sent first.
  ASSERT_LT(halves, whole);
  auto sent = writeFrame(halves, frame, width, height, {strip});
  ASSERT_FALSE(sent.err) << sent.err.message();
  auto frames = readFrames(sent.messages);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_TRUE(frames->front().ended);
  EXPECT_EQ(frames->front().rects, (std::vector<ScreenRect>{left, right}));
}

TEST(FrameWriter, TallRectangleSplitsAtItsMiddleRowAndEveryMessageFits) {
  const int width = 64, height = 301;
  auto frame = noise(width, height, 12);
  // 301 / 2 rounds down to 150, leaving 151 rows below. The limit is just what the upper part
  // needs, so the lower part may have to split again; that is why the count of rectangles is only
  // checked as a minimum.
  const size_t limit = encodedSize(frame, width, {0, 0, 64, 150});
  ASSERT_LT(limit, encodedSize(frame, width, {0, 0, 64, 301}));
  auto sent = writeFrame(limit, frame, width, height, {{0, 0, 64, 301}});
  ASSERT_FALSE(sent.err);
  auto frames = readFrames(sent.messages);
  ASSERT_TRUE(frames);
  ASSERT_GE(frames->front().rects.size(), 2u);
  EXPECT_EQ(frames->front().rects.front(), (ScreenRect{0, 0, 64, 150}));
  for (const auto& m : sent.messages)
    EXPECT_LE(m.size(), limit);
}

TEST(FrameWriter, NoisyDisplayStaysWithinSixtyThousandBytesPerMessage) {
  const int width = 1920, height = 1080;
  auto frame = noise(width, height, 13);
  std::vector<ScreenRect> strips;
  splitRows({0, 0, width, height}, strips);
  auto sent = writeFrame(kMaxMessageBytes, frame, width, height, strips);
  ASSERT_FALSE(sent.err);
  size_t largest = 0;
  for (const auto& m : sent.messages)
    largest = std::max(largest, m.size());
  EXPECT_LE(largest, kMaxMessageBytes);
  auto frames = readFrames(sent.messages);
  ASSERT_TRUE(frames);
  EXPECT_GT(frames->front().rects.size(), strips.size()) << "noise strips need splitting";
  // A lost or repeated piece would change the summed area, so the total is compared with that of
  // the display.
  long area = 0;
  for (const auto& r : frames->front().rects)
    area += static_cast<long>(r.w) * r.h;
  EXPECT_EQ(area, static_cast<long>(width) * height);
}

// The limit is one byte short of what the top left 16 by 16 corner needs, and at that size the
// writer gives up instead of splitting further. The start message is already out by then, so the
// reader finds one frame that was not ended.
TEST(FrameWriter, TileThatDoesNotFitFailsTheFrameWithoutAnEnd) {
  auto frame = noise(64, 64, 14);
  auto sent =
      writeFrame(encodedSize(frame, 64, {0, 0, 16, 16}) - 1, frame, 64, 64, {{0, 0, 64, 64}});
  EXPECT_EQ(sent.err.message(), "tile does not fit in a packet");
  auto frames = readFrames(sent.messages);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_FALSE(frames->front().ended);
}

// Message 1 is the frame start and message 2 the first rectangle. Its error must come back as it
// is, with neither the second rectangle nor the end message offered.
TEST(FrameWriter, SendErrorStopsTheFrame) {
  auto frame = blank(128, 128);
  FrameWriter writer;
  int calls = 0;
  Error err =
      writer.sendFrame(1, frame.data(), 128, 128, {{0, 0, 128, 64}, {0, 64, 128, 64}},
                       [&](std::string_view) { return ++calls == 2 ? Error("boom") : Error(); });
  EXPECT_EQ(err.message(), "boom");
  EXPECT_EQ(calls, 2) << "no message after the failed rectangle";
}

// A frame sent by a writer with `workers` encoding threads, where the `failAt`-th message
// (counting from 1; 0 for none) fails to send.
Sent writeWithWorkers(int workers, size_t maxMessage, const std::vector<std::uint8_t>& frame,
                      int width, int height, const std::vector<ScreenRect>& rects, int failAt) {
  FrameWriter writer(maxMessage, kJpegQuality, workers);
  Sent out;
  // Messages and the count start afresh each round, so the result describes the second frame only.
  // With failAt set the first frame fails as well, and the writer has to work on after it.
  for (std::uint32_t sequence : {7u, 8u}) {  // a second frame on the same, now started, pool
    out.messages.clear();
    int n = 0;
    out.err =
        writer.sendFrame(sequence, frame.data(), width, height, rects, [&](std::string_view m) {
          if (++n == failAt) return Error("boom");
          out.messages.emplace_back(m);
          return Error();
        });
  }
  return out;
}

TEST(FrameWriter, EncodingThreadsSendTheSameMessagesAsOne) {
  const int width = 1920, height = 1080;
  // Half noise (strips that split), half flat with a few marks (small tiles).
  auto frame = noise(width, height, 21);
  for (int y = height / 2; y < height; y++)
    std::fill(frame.begin() + static_cast<long>(y) * width * 4,
              frame.begin() + static_cast<long>(y + 1) * width * 4, 0x30);
  touch(frame, width, 700, 900);
  std::vector<ScreenRect> strips;
  splitRows({0, 0, width, height}, strips);
  const std::vector<ScreenRect> scattered = {{0, 0, 64, 64},
                                             {128, 0, 640, 64},
                                             {0, 512, 1920, 64},
                                             {640, 896, 128, 64},
                                             {0, 1024, 64, 56}};
  struct Case {
    const char* name;
    std::vector<ScreenRect> rects;
    size_t maxMessage;
    // The start message counts too, so 2 is the first tile and 9 the eighth image message.
    int failAt;
  } cases[] = {
      {"full repaint", strips, kMaxMessageBytes, 0},
      {"scattered blocks", scattered, kMaxMessageBytes, 0},
      {"small limit splits every tile", scattered, 2000, 0},
      {"send fails inside the frame", strips, kMaxMessageBytes, 9},
      {"send fails at the first tile", scattered, kMaxMessageBytes, 2},
      {"tile that does not fit", strips, 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One worker sets the reference. More workers must give the same bytes in the same order and
    // the same error, also when the frame fails partway.
    Sent one = writeWithWorkers(1, c.maxMessage, frame, width, height, c.rects, c.failAt);
    for (int workers : {2, 4}) {
      Sent many = writeWithWorkers(workers, c.maxMessage, frame, width, height, c.rects, c.failAt);
      EXPECT_EQ(many.err.message(), one.err.message()) << workers << " workers";
      ASSERT_EQ(many.messages.size(), one.messages.size()) << workers << " workers";
      for (size_t i = 0; i < one.messages.size(); i++)
        ASSERT_TRUE(many.messages[i] == one.messages[i])
            << "message " << i << ", " << workers << " workers";
    }
    // The comparison alone would also pass if both sides failed alike, so the cases with no forced
    // failure and the normal limit must succeed and end their frame.
    if (c.failAt == 0 && c.maxMessage == kMaxMessageBytes) {
      EXPECT_FALSE(one.err);
      auto frames = readFrames(one.messages);
      ASSERT_TRUE(frames);
      EXPECT_TRUE(frames->back().ended);
    }
  }
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

// The messages of encoding each rectangle whole and splitting only what did not fit.
Error wholeFirst(size_t maxMessage, std::uint32_t sequence, const std::vector<std::uint8_t>& frame,
                 int stride, ScreenRect r, std::vector<std::string>& out) {
  TileEncoder encoder;
  auto m = encoder.imageRect(sequence, frame.data(), stride, r);
  if (!m) return m.error();
  if (m->size() <= maxMessage) {
    out.emplace_back(*m);
    return {};
  }
  if (r.w <= 16 && r.h <= 16) return Error("tile does not fit in a packet");
  ScreenRect a = r, b = r;
  if (r.h > r.w) {
    a.h = r.h / 2, b.y = r.y + a.h, b.h = r.h - a.h;
  } else {
    a.w = r.w / 2, b.x = r.x + a.w, b.w = r.w - a.w;
  }
  if (Error e = wholeFirst(maxMessage, sequence, frame, stride, a, out)) return e;
  return wholeFirst(maxMessage, sequence, frame, stride, b, out);
}

// A 3840-wide picture: noise, with rows or columns from `flatFrom` on (per the case) flat.
std::vector<std::uint8_t> wide(int width, int height, int flatRowsEvery, int flatFromX) {
  auto px = noise(width, height, 9);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      const bool flat = (flatRowsEvery > 0 && (y / kBlockSide) % flatRowsEvery == 1) ||
                        (flatFromX > 0 && x >= flatFromX);
      if (flat) std::memset(px.data() + (static_cast<size_t>(y) * width + x) * 4, 0x50, 4);
    }
  return px;
}

TEST(FrameWriter, StripsPredictedTooLargeSplitAsWhenEncodedWholeFirst) {
  const int width = 3840, height = 512;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    size_t maxMessage;
  } cases[] = {
      // Every strip splits three times over.
      {"noise", wide(width, height, 0, 0), kMaxMessageBytes},
      // A dense strip's density predicts the flat one after it far too large.
      {"noisy and flat bands", wide(width, height, 2, 0), kMaxMessageBytes},
      // Within a strip, the left half is dense and the right half flat.
      {"noise beside flat", wide(width, height, 0, width / 2), kMaxMessageBytes},
      {"a small limit", wide(width, height, 2, 0), 8000},
  };
  std::vector<ScreenRect> strips;
  splitRows({0, 0, width, height}, strips);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int workers : {1, 3}) {
      FrameWriter writer(c.maxMessage, kJpegQuality, workers);
      // The second frame is predicted from the first one's densities.
      for (std::uint32_t sequence : {1u, 2u}) {
        std::vector<std::string> want;
        auto start = frameStartMessage(sequence, width, height);
        want.emplace_back(reinterpret_cast<const char*>(start.data()), start.size());
        for (const ScreenRect& r : strips)
          ASSERT_FALSE(wholeFirst(c.maxMessage, sequence, c.frame, width, r, want));
        auto end = frameEndMessage(sequence);
        want.emplace_back(reinterpret_cast<const char*>(end.data()), end.size());
        std::vector<std::string> got;
        Error err = writer.sendFrame(sequence, c.frame.data(), width, height, strips,
                                     [&](std::string_view m) {
                                       got.emplace_back(m);
                                       return Error();
                                     });
        ASSERT_FALSE(err) << err.message();
        ASSERT_EQ(got.size(), want.size()) << workers << " workers, frame " << sequence;
        for (size_t i = 0; i < want.size(); i++)
          ASSERT_TRUE(got[i] == want[i]) << "message " << i << ", " << workers << " workers";
      }
    }
  }
}

TEST(FrameWriter, AStripPredictedTooLargeIsNotEncodedWholeInVain) {
  const int width = 3840, height = 256;
  const auto frame = wide(width, height, 0, 0);
  std::vector<ScreenRect> strips;
  splitRows({0, 0, width, height}, strips);
  // A limit that no piece comes near: 960-pixel pieces take about 61 kB, 480-pixel ones half.
  constexpr size_t kLimit = 45000;
  FrameWriter writer(kLimit, kJpegQuality, 1);
  const auto ignore = [](std::string_view) { return Error(); };
  const double area = static_cast<double>(width) * height;
  ASSERT_FALSE(writer.sendFrame(1, frame.data(), width, height, strips, ignore));
  const std::uint64_t first = writer.encodedPixels();
  // Encoded whole first, each 3840-wide strip of noise would cost four times its pixels.
  EXPECT_LT(static_cast<double>(first), 1.5 * area) << "the first frame learns on its first strip";
  ASSERT_FALSE(writer.sendFrame(2, frame.data(), width, height, strips, ignore));
  EXPECT_LE(static_cast<double>(writer.encodedPixels() - first), 1.05 * area);
}

}  // namespace
}  // namespace ov
