// The Wayland backend's pointer shapes and changed rows: pointer pictures matched against a
// cursor theme (a small one written here, and the installed Adwaita theme where present),
// pointer pictures in the compositor's formats, damage rectangles and compared pictures turned
// into row spans.

#include <gtest/gtest.h>
#include <spa/param/video/raw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/desktop.h"
#include "platform/wayland/cursor_shapes.h"
#include "platform/wayland/pipewire_stream.h"

// Last: the X11 headers define names (None, Status) that clash with the test framework's.
#include <X11/Xcursor/Xcursor.h>

namespace ov {
namespace {

namespace fs = std::filesystem;

// A picture of `size` × `size` pixels: a filled shape from `pattern` (a pixel is drawn where
// (x * a + y * b) % c < d), opaque in one colour, the rest transparent.
struct Pattern {
  // A pixel is drawn when (x * a + y * b) % c is below d. Of every c neighbouring values d are
  // drawn, so d must be above 0 to show anything and below c to leave gaps.
  int a, b, c, d;
  std::uint32_t colour;  // 0xRRGGBB
};

// The caller owns the image and frees it with XcursorImageDestroy, unless it is put into an
// XcursorImages, which frees its images along with itself.
XcursorImage* makeImage(int size, const Pattern& p) {
  XcursorImage* image = XcursorImageCreate(size, size);
  image->size = static_cast<XcursorDim>(size);
  image->xhot = 1;
  image->yhot = 1;
  image->delay = 50;
  // Xcursor pixels hold alpha in the top byte and colours already multiplied by it. Alpha is only
  // full or zero here, so the plain colour can be stored unchanged.
  for (int y = 0; y < size; y++)
    for (int x = 0; x < size; x++)
      image->pixels[y * size + x] = (x * p.a + y * p.b) % p.c < p.d ? (0xff000000u | p.colour) : 0u;
  return image;
}

// The picture as the compositor sends it: red, green, blue, alpha bytes.
CursorBitmap asBitmap(const XcursorImage& image) {
  CursorBitmap b;
  b.width = static_cast<int>(image.width);
  b.height = static_cast<int>(image.height);
  // Each pixel is one 32-bit number, so the shifts take out the channels independently of the
  // machine's byte order: 0xff3060c0 becomes 0x30, 0x60, 0xc0, 0xff.
  for (std::size_t i = 0; i < image.width * image.height; i++) {
    std::uint32_t p = image.pixels[i];
    b.rgba.insert(b.rgba.end(),
                  {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                   static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 24)});
  }
  return b;
}

// Writes cursor `name` of `theme` with one image per pattern (frames of an animation) at each
// of `sizes`.
void writeCursor(const fs::path& icons, const std::string& theme, const std::string& name,
                 const std::vector<int>& sizes, const std::vector<Pattern>& frames) {
  fs::create_directories(icons / theme / "cursors");
  // Room for every size and frame, as with 2 sizes * 2 frames = 4 for the busy pointer. The count
  // of images starts at 0 and grows as the loop fills the slots.
  XcursorImages* images = XcursorImagesCreate(static_cast<int>(sizes.size() * frames.size()));
  for (int size : sizes)
    for (const Pattern& p : frames)
      images->images[images->nimage++] = makeImage(size, p);
  std::string file = (icons / theme / "cursors" / name).string();
  ASSERT_TRUE(XcursorFilenameSaveImages(file.c_str(), images)) << file;
  // Frees the images made in the loop as well as the list.
  XcursorImagesDestroy(images);
}

const Pattern kArrowPattern{1, 1, 7, 3, 0x000000};
// With b at 0 only x counts, so this draws columns one pixel wide, five pixels apart.
const Pattern kTextPattern{1, 0, 5, 1, 0x202020};
// Both frames have the same colour and differ only in shape, so an animated pointer matches
// throughout only if each of its frames was loaded.
const Pattern kBusyFrames[] = {{2, 1, 9, 4, 0x3060c0}, {1, 2, 9, 4, 0x3060c0}};
const Pattern kHandPattern{3, 1, 11, 5, 0xffffff};
// Never written to a theme, so it stands for a pointer that has no known code.
const Pattern kUnknownPattern{1, 3, 4, 2, 0x808080};

// Each test gets a fresh directory with two small themes and removes it afterwards, so a test may
// change the theme files without affecting the others.
class CursorThemeFixture : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char dir[] = "/tmp/ov-cursors-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Set only once the directory exists. If mkdtemp fails, SetUp returns before this and TearDown
    // finds an empty path and removes nothing.
    root_ = dir;
    icons_ = root_ / "icons";
    // "fixture" has the arrow, text and busy pointers at 16 and 32 pixels and inherits the
    // hand from "base".
    writeCursor(icons_, "fixture", "left_ptr", {16, 32}, {kArrowPattern});
    writeCursor(icons_, "fixture", "xterm", {16, 32}, {kTextPattern});
    writeCursor(icons_, "fixture", "watch", {16, 32}, {kBusyFrames[0], kBusyFrames[1]});
    writeCursor(icons_, "base", "hand2", {16}, {kHandPattern});
    // The first inherited theme does not exist, so the loader has to pass over it to reach "base".
    // The temporary stream closes at the end of the statement, which puts the text on disk before
    // a test loads the theme.
    std::ofstream(icons_ / "fixture" / "index.theme") << "[Icon Theme]\nInherits=missing,base\n";
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path root_;
  fs::path icons_;
};

TEST_F(CursorThemeFixture, ThemePicturesMatchTheirCodes) {
  // The first search directory does not exist and must be skipped in the same way as a missing
  // theme.
  CursorShapes shapes =
      CursorShapes::load({"fixture", 16}, {(root_ / "none").string(), icons_.string()});
  struct Case {
    const char* what;
    int size;
    Pattern pattern;
    int code;
  };
  // Size 16 is asked for, yet the 32 pixel picture must match too, as on a display scaled by two.
  // A 24 pixel picture has no counterpart. kArrow is both the arrow's own code and the answer when
  // nothing matches.
  const Case cases[] = {
      {"arrow", 16, kArrowPattern, cursor::kArrow},
      {"text", 16, kTextPattern, cursor::kText},
      {"busy, first frame", 16, kBusyFrames[0], cursor::kBusy},
      {"busy, second frame", 16, kBusyFrames[1], cursor::kBusy},
      {"hand, from the inherited theme", 16, kHandPattern, cursor::kHand},
      {"text at twice the size", 32, kTextPattern, cursor::kText},
      {"a picture the theme lacks", 16, kUnknownPattern, cursor::kArrow},
      {"text at a size not loaded", 24, kTextPattern, cursor::kArrow},
  };
  for (const Case& c : cases) {
    XcursorImage* image = makeImage(c.size, c.pattern);
    EXPECT_EQ(shapes.match(asBitmap(*image)), c.code) << c.what;
    XcursorImageDestroy(image);
  }
}

TEST_F(CursorThemeFixture, EmptyOrTransparentPicturesAreHidden) {
  CursorShapes shapes = CursorShapes::load({"fixture", 16}, {icons_.string()});
  // A default bitmap has no pixels at all; the next one has 16 pixels with an alpha of 0. Both
  // must read as hidden, which is a different answer from the arrow given for unknown pictures.
  EXPECT_EQ(shapes.match(CursorBitmap{}), cursor::kHidden);
  CursorBitmap clear{4, 4, std::vector<std::uint8_t>(4 * 4 * 4, 0)};
  EXPECT_EQ(shapes.match(clear), cursor::kHidden);
  // Fewer bytes than the size claims counts as nothing to show.
  CursorBitmap short_{4, 4, std::vector<std::uint8_t>(8, 0xff)};
  EXPECT_EQ(shapes.match(short_), cursor::kHidden);
}

TEST_F(CursorThemeFixture, SlightlyRoundedPicturesStillMatch) {
  CursorShapes shapes = CursorShapes::load({"fixture", 16}, {icons_.string()});
  XcursorImage* image = makeImage(16, kTextPattern);
  CursorBitmap b = asBitmap(*image);
  XcursorImageDestroy(image);
  // Every colour a little off, as another rounding of the alpha multiplication gives.
  for (std::size_t i = 0; i < b.rgba.size(); i += 4)
    if (b.rgba[i + 3]) b.rgba[i] = static_cast<std::uint8_t>(b.rgba[i] + 3);
  // Only the red byte of the drawn pixels moved, from 0x20 to 0x23, and the match has to tolerate
  // that.
  EXPECT_EQ(shapes.match(b), cursor::kText);
  // Half the pixels changed is another picture.
  for (std::size_t i = 0; i < b.rgba.size() / 2; i += 4)
    b.rgba[i + 3] = static_cast<std::uint8_t>(255 - b.rgba[i + 3]);
  // The loop turned drawn pixels clear and clear ones opaque in the first 512 of 1024 bytes, the
  // top 8 of 16 rows. Something is still visible, so the answer is the arrow for an unknown
  // picture, not hidden.
  EXPECT_EQ(shapes.match(b), cursor::kArrow);
}

TEST_F(CursorThemeFixture, MissingThemeLoadsNothing) {
  CursorShapes shapes = CursorShapes::load({"no-such-theme", 16}, {icons_.string()});
  // A theme that cannot be found is no error: the set is empty, and matching a visible picture
  // still works and gives the arrow.
  EXPECT_EQ(shapes.size(), 0u);
  XcursorImage* image = makeImage(16, kTextPattern);
  EXPECT_EQ(shapes.match(asBitmap(*image)), cursor::kArrow);
  XcursorImageDestroy(image);
}

TEST_F(CursorThemeFixture, ThemesThatInheritInACircleEnd) {
  // SetUp gave "base" no index file; this one makes it inherit from "fixture", which inherits from
  // "base". The loader must visit a theme once only, or it would never finish, and must still find
  // the text pointer one step along the circle.
  std::ofstream(icons_ / "base" / "index.theme") << "[Icon Theme]\nInherits=fixture\n";
  CursorShapes shapes = CursorShapes::load({"base", 16}, {icons_.string()});
  XcursorImage* image = makeImage(16, kTextPattern);
  EXPECT_EQ(shapes.match(asBitmap(*image)), cursor::kText);
  XcursorImageDestroy(image);
}

// The theme this machine's desktop draws from, pictures loaded the way the compositor does.
TEST(CursorShapes, InstalledAdwaitaPicturesMatchTheirCodes) {
  const std::string dir = "/usr/share/icons/Adwaita/cursors";
  // Ends the test as skipped, so a machine without the theme does not report a failure.
  if (!fs::exists(dir)) GTEST_SKIP() << "the Adwaita cursor theme is not installed";
  CursorShapes shapes = CursorShapes::load({"Adwaita", 24}, {"/usr/share/icons"});
  EXPECT_GT(shapes.size(), 10u);
  const std::pair<const char*, int> cases[] = {
      {"left_ptr", cursor::kArrow},
      {"xterm", cursor::kText},
      {"watch", cursor::kBusy},
      {"left_ptr_watch", cursor::kBackground},
      {"hand2", cursor::kHand},
      {"crosshair", cursor::kCross},
      {"sb_v_double_arrow", cursor::kResizeNS},
      {"sb_h_double_arrow", cursor::kResizeWE},
      {"fd_double_arrow", cursor::kResizeNESW},
      {"bd_double_arrow", cursor::kResizeNWSE},
      {"fleur", cursor::kMove},
      {"not-allowed", cursor::kNotAllowed},
  };
  for (const auto& [name, code] : cases) {
    std::string file = dir + "/" + name;
    // Names that the installed theme does not have are passed over, since its set of files can
    // differ between machines.
    if (!fs::exists(file)) continue;
    // The size the shapes were loaded for and its double, as in the small theme above.
    for (int size : {24, 48}) {
      // Xcursor returns the images of the nearest size that the file holds, with all frames when
      // the pointer is animated, so every one of them is compared.
      XcursorImages* images = XcursorFilenameLoadImages(file.c_str(), size);
      ASSERT_NE(images, nullptr) << file;
      for (int i = 0; i < images->nimage; i++)
        EXPECT_EQ(shapes.match(asBitmap(*images->images[i])), code)
            << name << " size " << size << " frame " << i;
      XcursorImagesDestroy(images);
    }
  }
}

TEST(CursorShapes, ThemeNamesHaveCodes) {
  // -1 means a name without a code, so no name on the list that is searched for may be missing
  // from the code table.
  for (const std::string& name : cursorThemeNames())
    EXPECT_GE(cursorCodeForThemeName(name), 0) << name;
  EXPECT_EQ(cursorCodeForThemeName("xterm"), cursor::kText);
  EXPECT_EQ(cursorCodeForThemeName("no-such-name"), -1);
}

TEST(CursorShapes, SearchPathFromTheEnvironment) {
  const char* old = std::getenv("XCURSOR_PATH");
  // Copied before the environment changes, because the pointer from getenv may no longer be valid
  // after setenv.
  std::string saved = old ? old : "";
  // The empty entry between the two colons must be dropped, not turned into an empty directory
  // name.
  setenv("XCURSOR_PATH", "/a/icons::/b/icons", 1);
  EXPECT_EQ(cursorSearchPath(), (std::vector<std::string>{"/a/icons", "/b/icons"}));
  // Without the variable a built-in list applies; only one of its entries is checked.
  unsetenv("XCURSOR_PATH");
  std::vector<std::string> path = cursorSearchPath();
  EXPECT_NE(std::find(path.begin(), path.end(), "/usr/share/pixmaps"), path.end());
  // The variable is put back for later tests in the same process. If it was not set before, it
  // stays unset.
  if (old) setenv("XCURSOR_PATH", saved.c_str(), 1);
}

TEST(PointerPictures, FormatsBecomeRedGreenBlueAlpha) {
  // One pixel red 0x10, green 0x20, blue 0x30, alpha 0x40 in each format.
  struct Case {
    std::uint32_t format;
    std::vector<std::uint8_t> pixel;
  };
  const Case cases[] = {
      {SPA_VIDEO_FORMAT_RGBA, {0x10, 0x20, 0x30, 0x40}},
      {SPA_VIDEO_FORMAT_BGRA, {0x30, 0x20, 0x10, 0x40}},
      {SPA_VIDEO_FORMAT_ARGB, {0x40, 0x10, 0x20, 0x30}},
      {SPA_VIDEO_FORMAT_ABGR, {0x40, 0x30, 0x20, 0x10}},
  };
  for (const Case& c : cases) {
    // Two rows of one pixel, eight bytes apart.
    std::vector<std::uint8_t> in = c.pixel;
    // Four bytes of padding bring the first row to the stride of 8. The last row gets none, so the
    // input is 12 bytes long and the conversion must not ask for 16.
    in.insert(in.end(), 4, 0xee);
    in.insert(in.end(), c.pixel.begin(), c.pixel.end());
    CursorBitmap b;
    Error e = convertCursorBitmap(c.format, in.data(), in.size(), 8, 1, 2, b);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(b.width, 1);
    EXPECT_EQ(b.height, 2);
    EXPECT_EQ(b.rgba, (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x40, 0x10, 0x20, 0x30, 0x40}))
        << c.format;
  }
}

TEST(PointerPictures, BadPicturesAreErrors) {
  // The 64 bytes are enough for 2x2 at stride 8, so that row fails on its format alone. Stride 4
  // is shorter than the 8 bytes of a row, and 4x5 at stride 16 would need 80 bytes.
  std::vector<std::uint8_t> in(64, 0xff);
  CursorBitmap b;
  EXPECT_EQ(convertCursorBitmap(SPA_VIDEO_FORMAT_NV12, in.data(), in.size(), 8, 2, 2, b).message(),
            format("unknown pointer picture format %v", int(SPA_VIDEO_FORMAT_NV12)));
  EXPECT_EQ(convertCursorBitmap(SPA_VIDEO_FORMAT_RGBA, in.data(), in.size(), 4, 2, 2, b).message(),
            "invalid pointer picture 2x2 stride 4");
  EXPECT_EQ(convertCursorBitmap(SPA_VIDEO_FORMAT_RGBA, in.data(), in.size(), 16, 4, 5, b).message(),
            "invalid pointer picture 4x5 stride 16");
  EXPECT_EQ(convertCursorBitmap(SPA_VIDEO_FORMAT_RGBA, in.data(), in.size(), -8, 2, 2, b).message(),
            "invalid pointer picture 2x2 stride -8");
  // No pixels: hidden, not an error.
  EXPECT_FALSE(convertCursorBitmap(SPA_VIDEO_FORMAT_RGBA, in.data(), 0, 0, 0, 0, b));
  // The bitmap must end up empty, which match() reports as a hidden pointer.
  EXPECT_TRUE(b.empty());
}

TEST(ChangedRows, DamageRectanglesBecomeRowSpans) {
  struct Case {
    const char* what;
    std::vector<DamageRect> rects;
    std::vector<RowSpan> rows;
  };
  // Only y and height matter, and the bottom row is exclusive: y 5 with height 3 gives rows 5 to
  // 8. Spans come out sorted, and 10-20, 15-25 and 25-26 join into 10-26 because touching counts
  // as joined. Rows are cut to 0-100, and a rectangle without width or height changes nothing.
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {{10, 5, 20, 3}}, {{5, 8}}},
      {"apart, given bottom first", {{0, 50, 5, 10}, {0, 2, 5, 2}}, {{2, 4}, {50, 60}}},
      {"overlapping and touching join",
       {{0, 10, 5, 10}, {9, 15, 5, 10}, {0, 25, 1, 1}},
       {{10, 26}}},
      {"cut to the picture", {{0, -5, 10, 10}, {0, 95, 10, 20}}, {{0, 5}, {95, 100}}},
      {"without area or outside",
       {{0, 10, 0, 5}, {0, 20, 5, 0}, {0, 200, 5, 5}, {0, -9, 5, 4}},
       {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rowsOfDamage(c.rects, 100), c.rows) << c.what;
}

TEST(ChangedRows, ComparedPicturesGiveTheRowsThatDiffer) {
  const int width = 3, height = 8;
  // Twelve bytes per row, so byte 11 is the spare byte of the last pixel; a difference there
  // counts like one in a colour.
  const std::size_t row = width * 4;
  std::vector<std::uint8_t> before(row * height, 7);
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> touched;  // row, byte within the row
    std::vector<RowSpan> rows;
  };
  const Case cases[] = {
      {"equal", {}, {}},
      {"first byte of the first row", {{0, 0}}, {{0, 1}}},
      {"last byte of the last row", {{7, 11}}, {{7, 8}}},
      {"neighbours join, gaps stay", {{2, 5}, {3, 0}, {6, 11}}, {{2, 4}, {6, 7}}},
  };
  for (const Case& c : cases) {
    // Starts each case from an equal copy. Flipping all bits of a byte is certain to change it.
    std::vector<std::uint8_t> after = before;
    for (auto [y, x] : c.touched)
      after[y * row + x] ^= 0xff;
    EXPECT_EQ(differingRows(before.data(), after.data(), row, height), c.rows) << c.what;
  }
}

TEST(ChangedRows, HistoryTellsWhatChangedSinceAnOlderPicture) {
  using Rows = std::optional<std::vector<RowSpan>>;
  // Pictures 1..6 of a history four deep: 1 and 2 have left it; 4 changed everything.
  ChangedRowsHistory history(4);
  history.add(1, std::vector<RowSpan>{{0, 5}});
  history.add(2, std::vector<RowSpan>{{10, 20}});
  history.add(3, std::vector<RowSpan>{{30, 40}, {50, 60}});
  history.add(4, std::nullopt);
  history.add(5, std::vector<RowSpan>{{38, 52}});
  history.add(6, std::vector<RowSpan>{});
  struct Case {
    const char* what;
    std::uint64_t since, newest;
    Rows rows;
  };
  // since(a, b) joins the entries after a up to b. From 4 to 6 that is 5 and 6, giving 38-52; from
  // 3 to 6 it includes picture 4, so the answer is everything. From 1 to 3 it needs picture 2,
  // which has already been pushed out.
  const Case cases[] = {
      {"the newest itself: nothing", 6, 6, std::vector<RowSpan>{}},
      {"a picture without changes", 5, 6, std::vector<RowSpan>{}},
      {"joined across pictures", 4, 6, std::vector<RowSpan>{{38, 52}}},
      {"a picture that changed everything", 3, 6, std::nullopt},
      {"up to an older newest", 2, 3, std::vector<RowSpan>{{30, 40}, {50, 60}}},
      {"older than the history", 1, 3, std::nullopt},
      {"no picture yet", 0, 6, std::nullopt},
      {"newer than the newest", 7, 6, std::nullopt},
      {"a newest the history has not seen", 5, 8, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(history.since(c.since, c.newest), c.rows) << c.what;
}

TEST(ChangedRows, ManySpansBecomeOne) {
  ChangedRowsHistory history(2);
  std::vector<RowSpan> stripes;
  // Stripes of one row with a gap of one row, so none of them join. Counting from 0 to twice the
  // limit inclusive gives one stripe more than kMaxSpans.
  for (int y = 0; y <= 2 * static_cast<int>(ChangedRowsHistory::kMaxSpans); y += 2)
    stripes.push_back({y, y + 1});
  history.add(1, std::vector<RowSpan>{});
  history.add(2, stripes);
  // Past the limit the spans collapse into one from the first top to the last bottom, which also
  // covers the unchanged rows between them.
  EXPECT_EQ(history.since(1, 2), (std::vector<RowSpan>{{0, stripes.back().bottom}}));
  // Exactly at the limit the spans must stay separate. Only picture 3 is needed for this answer,
  // so it does not matter that picture 1 has left the two-deep history.
  stripes.resize(ChangedRowsHistory::kMaxSpans);
  history.add(3, stripes);
  EXPECT_EQ(history.since(2, 3)->size(), ChangedRowsHistory::kMaxSpans);
}

}  // namespace
}  // namespace ov
