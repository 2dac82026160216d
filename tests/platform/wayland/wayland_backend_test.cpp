// The Wayland backend's pure parts: the portal's recorded answers, the pixel layouts, the key
// tables and the display geometry.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>
#include <vector>

#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/portal_answers.h"
#include "platform/wayland/portal_input.h"
#include "platform/wayland/wayland_desktop.h"

namespace ov {
namespace {

// A recorded a{sv} in GVariant text form.
struct Variant {
  // Null when the text did not parse, which the destructor allows for.
  GVariant* v;
  explicit Variant(const char* text) {
    GError* error = nullptr;
    // The expected type is passed in, so a text that parses to anything but a dictionary of string
    // keys and variants is an error. The check below is an EXPECT because an ASSERT returns from
    // the function, which a constructor does not allow.
    v = g_variant_parse(G_VARIANT_TYPE_VARDICT, text, nullptr, nullptr, &error);
    EXPECT_NE(v, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (v) g_variant_ref_sink(v);
  }
  ~Variant() {
    if (v) g_variant_unref(v);
  }
};

TEST(PortalAnswers, RequestPathIsMadeFromTheUniqueNameAndToken) {
  // The leading colon is dropped and the dot becomes an underscore, since neither may appear in an
  // element of a D-Bus object path. With the caller's token this gives the request's path before
  // any answer has arrived.
  EXPECT_EQ(portalSenderName(":1.42"), "1_42");
  EXPECT_EQ(portalRequestPath(":1.7", "ov12_3"),
            "/org/freedesktop/portal/desktop/request/1_7/ov12_3");
}

TEST(PortalAnswers, ResponseCodes) {
  // An error value is false when there is no error, so code 0 must yield an empty one. Code 1 has
  // its own wording, and the other codes tested share one message that carries the number.
  EXPECT_FALSE(portalResponseError(0, "starting"));
  EXPECT_EQ(portalResponseError(1, "starting").message(), "starting cancelled by the user");
  EXPECT_EQ(portalResponseError(2, "starting").message(), "starting failed (portal answer 2)");
  EXPECT_EQ(portalResponseError(7, "x").message(), "x failed (portal answer 7)");
}

TEST(PortalAnswers, SessionHandle) {
  Variant created("{'session_handle': <'/org/freedesktop/portal/desktop/session/1_22/s1'>}");
  auto handle = portalSessionHandle(created.v);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(*handle, "/org/freedesktop/portal/desktop/session/1_22/s1");

  Variant empty("@a{sv} {}");
  // An answer without the key and no answer at all both have to come back as errors, not as an
  // empty handle.
  EXPECT_EQ(portalSessionHandle(empty.v).error().message(), "no session handle in the answer");
  EXPECT_FALSE(portalSessionHandle(nullptr));
}

// One answer to the start request and what must be read from it. An empty token means that the
// answer carried none.
struct GrantCase {
  const char* name;
  const char* answer;
  std::uint32_t devices;
  std::vector<PortalStream> streams;
  std::string token;
  bool canInject;
};

TEST(PortalAnswers, StartAnswersAsRecorded) {
  const GrantCase cases[] = {
      // mutter 43 with xdg-desktop-portal-gnome 43, remote interaction allowed.
      {"allowed",
       "{'devices': <uint32 3>, 'streams': <[(uint32 40, {'id': <'0'>, 'source_type': <uint32 1>,"
       " 'position': <(0, 0)>, 'size': <(1280, 720)>})]>}",
       3,
       {{40, 0, 0, 1280, 720}},
       "",
       true},
      // The same dialog with the switch left off.
      {"view only",
       "{'devices': <uint32 0>, 'streams': <[(uint32 41, {'id': <'0'>, 'source_type': <uint32 1>,"
       " 'position': <(0, 0)>, 'size': <(1024, 768)>})]>}",
       0,
       {{41, 0, 0, 1024, 768}},
       "",
       false},
      // Two monitors, a restore token, a stream without a position.
      {"two displays",
       "{'devices': <uint32 1>, 'restore_token': <'tok-9'>, 'clipboard_enabled': <true>,"
       " 'streams': <[(uint32 50, {'position': <(1920, 0)>, 'size': <(1280, 1024)>}),"
       " (uint32 51, {'size': <(1920, 1080)>})]>}",
       1,
       {{50, 1920, 0, 1280, 1024}, {51, 0, 0, 1920, 1080}},
       "tok-9",
       true},
  };
  // The rows also show the defaults: a missing position reads as 0,0 and a missing token as an
  // empty string. Keys without a counterpart in the result, such as 'id' or 'clipboard_enabled',
  // must not make the answer fail.
  for (const GrantCase& c : cases) {
    SCOPED_TRACE(c.name);
    Variant answer(c.answer);
    auto grant = portalGrant(answer.v);
    // Has to stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->devices, c.devices);
    EXPECT_EQ(grant->restoreToken, c.token);
    // Injection depends on the granted devices: the rows with 3 and 1 allow it, the row with 0
    // does not, though its display is still shared.
    EXPECT_EQ(grant->canInject(), c.canInject);
    // Stops on a different count, as the loop below indexes both lists by the expected size.
    ASSERT_EQ(grant->streams.size(), c.streams.size());
    for (std::size_t i = 0; i < c.streams.size(); i++) {
      EXPECT_EQ(grant->streams[i].node, c.streams[i].node);
      EXPECT_EQ(grant->streams[i].x, c.streams[i].x);
      EXPECT_EQ(grant->streams[i].y, c.streams[i].y);
      EXPECT_EQ(grant->streams[i].width, c.streams[i].width);
      EXPECT_EQ(grant->streams[i].height, c.streams[i].height);
    }
  }
}

TEST(PortalAnswers, StartWithoutStreamsIsAnError) {
  // A missing list and an empty one must end in the same error. The empty array spells out its
  // element type because the parser has nothing to infer it from.
  for (const char* text : {"{'devices': <uint32 3>}", "{'streams': <@a(ua{sv}) []>}"}) {
    Variant answer(text);
    EXPECT_EQ(portalGrant(answer.v).error().message(), "no display was shared") << text;
  }
}

// A 3x2 picture in `layout` with each row padded to `stride` bytes (padding bytes 0xEE).
std::vector<std::uint8_t> padded(bool rgb, int stride) {
  // All 24 values differ, so a swapped channel or a misplaced pixel cannot go unnoticed in a
  // comparison.
  const std::uint8_t px[2][3][4] = {
      {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}},
      {{13, 14, 15, 16}, {17, 18, 19, 20}, {21, 22, 23, 24}},
  };
  // The padding value does not occur in the picture, so a conversion that copies padding into the
  // frame gives a visible difference.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(stride) * 2, 0xEE);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++) {
      std::uint8_t* p = out.data() + y * stride + x * 4;
      // The picture is given as blue, green, red, spare; RGB pictures carry it swapped.
      p[0] = rgb ? px[y][x][2] : px[y][x][0];
      p[1] = px[y][x][1];
      p[2] = rgb ? px[y][x][0] : px[y][x][2];
      p[3] = px[y][x][3];
    }
  return out;
}

TEST(PixelConversion, LayoutsAndStridesGiveTheSameFrame) {
  // The frame is blue, green, red, spare without padding: 3 pixels * 4 bytes * 2 rows = 24 bytes,
  // whichever layout or stride came in.
  const std::vector<std::uint8_t> expected = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                              13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  // A row needs 12 bytes, so stride 12 is the tight case, while 16 and 20 leave 4 and 8 bytes to
  // skip after each row.
  struct Case {
    PixelLayout layout;
    int stride;
  } cases[] = {{PixelLayout::kBGRx, 12},
               {PixelLayout::kBGRx, 16},
               {PixelLayout::kRGBx, 12},
               {PixelLayout::kRGBx, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "rgb " << (c.layout == PixelLayout::kRGBx) << " stride " << c.stride);
    auto src = padded(c.layout == PixelLayout::kRGBx, c.stride);
    // The vector comparison below includes the length, so the conversion must also cut the 100
    // bytes down to 24.
    std::vector<std::uint8_t> frame(100, 0x55);  // reused memory, larger than needed
    ASSERT_FALSE(convertToFrame(c.layout, src.data(), src.size(), c.stride, 3, 2, frame));
    EXPECT_EQ(frame, expected);
  }
}

// A frame kept from an earlier picture is brought up to date row by row: only the rows that
// differ are written, and they are the rows reported, in either layout and with row padding.
TEST(PixelConversion, UpdateWritesAndNamesOnlyTheRowsThatDiffer) {
  const std::vector<std::uint8_t> expected = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                              13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  struct Case {
    PixelLayout layout;
    int stride;
    int staleRow;  // the row of the kept frame that is out of date; -1: none
    std::vector<RowSpan> rows;
  } cases[] = {{PixelLayout::kBGRx, 12, -1, {}},
               {PixelLayout::kBGRx, 16, 1, {{1, 2}}},
               {PixelLayout::kRGBx, 12, 0, {{0, 1}}},
               {PixelLayout::kRGBx, 20, -1, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rgb " << (c.layout == PixelLayout::kRGBx) << " stride "
                                    << c.stride << " stale row " << c.staleRow);
    auto src = padded(c.layout == PixelLayout::kRGBx, c.stride);
    std::vector<std::uint8_t> frame = expected;
    if (c.staleRow >= 0) frame[c.staleRow * 12 + 5] ^= 0xff;
    std::vector<RowSpan> changed{{0, 2}};  // cleared first
    ASSERT_FALSE(updateFrame(c.layout, src.data(), src.size(), c.stride, 3, 2, frame, changed));
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(changed, c.rows);
  }
}

// Where the compositor names the damaged rows, only those are converted: a row outside them
// keeps what the frame held, even where the picture differs there.
TEST(PixelConversion, DamagedRowsAloneAreCopied) {
  for (const bool rgb : {false, true}) {
    SCOPED_TRACE(testing::Message() << "rgb " << rgb);
    auto src = padded(rgb, 16);
    std::vector<std::uint8_t> frame(24, 0);
    const PixelLayout layout = rgb ? PixelLayout::kRGBx : PixelLayout::kBGRx;
    ASSERT_FALSE(copyFrameRows(layout, src.data(), src.size(), 16, 3, 2, {{1, 2}, {5, 9}}, frame));
    const std::vector<std::uint8_t> expected = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
                                                13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    EXPECT_EQ(frame, expected);
  }
}

// A kept frame of another size is refused instead of written past its end.
TEST(PixelConversion, UpdateRefusesAFrameOfAnotherSize) {
  auto src = padded(false, 12);
  std::vector<std::uint8_t> frame(12);
  std::vector<RowSpan> changed;
  EXPECT_EQ(
      updateFrame(PixelLayout::kBGRx, src.data(), src.size(), 12, 3, 2, frame, changed).message(),
      "a frame of 12 bytes is not a 3x2 picture");
  EXPECT_EQ(copyFrameRows(PixelLayout::kBGRx, src.data(), src.size(), 12, 3, 2, {{0, 2}}, frame)
                .message(),
            "a frame of 12 bytes is not a 3x2 picture");
  EXPECT_EQ(frame, std::vector<std::uint8_t>(12));
}

TEST(PixelConversion, ShortStrideOrBufferIsRefused) {
  auto src = padded(false, 16);
  std::vector<std::uint8_t> frame;
  // The bytes needed are stride * (height - 1) + width * 4, here 16 + 12 = 28. A size of 27 is
  // therefore one byte short, and exactly 28 is accepted at the end of the test.
  struct Case {
    std::size_t size;
    int stride, width, height;
  } cases[] = {
      {src.size(), 8, 3, 2},   // stride shorter than a row
      {27, 16, 3, 2},          // the last row does not fit
      {src.size(), 16, 0, 2},  // empty picture
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        convertToFrame(PixelLayout::kBGRx, src.data(), c.size, c.stride, c.width, c.height, frame)
            .message(),
        "invalid picture " + std::to_string(c.width) + "x" + std::to_string(c.height) + " stride " +
            std::to_string(c.stride));
  // The last row needs no padding after it.
  EXPECT_FALSE(convertToFrame(PixelLayout::kBGRx, src.data(), 28, 16, 3, 2, frame));
}

TEST(KeyTables, VirtualKeysToLinuxCodes) {
  // Some virtual keys stand for two physical keys, and the extended flag tells them apart: 0x24 is
  // Home with it and keypad 7 without it, 0x0D is the keypad's Enter with it and the main one
  // without.
  struct Case {
    std::uint16_t vk;
    bool extended;
    int code;
  } cases[] = {
      {'A', false, KEY_A},           {'Q', false, KEY_Q},           {'Z', false, KEY_Z},
      {'0', false, KEY_0},           {'1', false, KEY_1},           {'9', false, KEY_9},
      {0x70, false, KEY_F1},         {0x7B, false, KEY_F12},        {0x7C, false, KEY_F13},
      {0x87, false, KEY_F24},        {0x60, false, KEY_KP0},        {0x69, false, KEY_KP9},
      {0x0D, false, KEY_ENTER},      {0x0D, true, KEY_KPENTER},     {0x11, false, KEY_LEFTCTRL},
      {0x11, true, KEY_RIGHTCTRL},   {0x12, false, KEY_LEFTALT},    {0x12, true, KEY_RIGHTALT},
      {0x24, true, KEY_HOME},        {0x24, false, KEY_KP7},        {0x2E, true, KEY_DELETE},
      {0x2E, false, KEY_KPDOT},      {0x25, true, KEY_LEFT},        {0x28, false, KEY_KP2},
      {0x5B, true, KEY_LEFTMETA},    {0x5D, true, KEY_COMPOSE},     {0x2C, false, KEY_SYSRQ},
      {0xBA, false, KEY_SEMICOLON},  {0xDE, false, KEY_APOSTROPHE}, {0xE2, false, KEY_102ND},
      {0xA1, false, KEY_RIGHTSHIFT}, {0xAD, false, KEY_MUTE},
  };
  for (const Case& c : cases) {
    auto code = evdevForVirtualKey(c.vk, c.extended);
    // Stops before the dereference below when a key has no code.
    ASSERT_TRUE(code) << std::hex << c.vk;
    EXPECT_EQ(*code, c.code) << std::hex << c.vk << " extended " << c.extended;
  }
  // Keys without a counterpart must give no value rather than some default code; 0x88 is the first
  // value after F24 at 0x87.
  for (std::uint16_t none : {0x00, 0x07, 0x2B, 0x88, 0xFF})
    EXPECT_FALSE(evdevForVirtualKey(none, false)) << std::hex << none;
}

TEST(KeyTables, CodePointsToKeysyms) {
  // Printable characters up to 0xff are their own keysym, and higher ones get 0x01000000 added:
  // the euro sign 0x20ac becomes 0x010020ac. Line feed and carriage return share the Return key. A
  // keysym of 0 means that nothing can be typed, as for other control characters, surrogates and
  // values past 0x10ffff.
  struct Case {
    char32_t c;
    std::uint32_t keysym;
  } cases[] = {
      {U'a', 0x61},
      {U'Z', 0x5a},
      {U' ', 0x20},
      {U'~', 0x7e},
      {U'ü', 0xfc},
      {U'ß', 0xdf},
      {U'\u00a0', 0xa0},
      {U'€', 0x010020ac},
      {U'Ж', 0x01000416},
      {U'😀', 0x0101f600},
      {U'\n', 0xff0d},
      {U'\r', 0xff0d},
      {U'\t', 0xff09},
      {U'\b', 0xff08},
      {U'\x01', 0},
      {U'\x7f', 0},
      {U'\x85', 0},
      {char32_t(0xd800), 0},
      {char32_t(0x110000), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(portalKeysymFor(c.c), c.keysym) << std::hex << static_cast<std::uint32_t>(c.c);
}

TEST(WaylandDisplays, MonitorsFromStreams) {
  // Streams and picture sizes are paired by index, and the display names count in that same order.
  // The first stream is placed away from 0,0 so that being first and being primary are different
  // things here.
  std::vector<PortalStream> streams = {{50, 1280, 0, 1280, 1024}, {51, 0, 0, 1280, 720}};
  // The second display is scaled by two: its pictures have twice the logical size.
  auto displays = waylandDisplays(streams, {{1280, 1024}, {2560, 1440}});
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].monitor.name, "Display 1");
  EXPECT_FALSE(displays[0].monitor.primary);
  EXPECT_EQ(displays[1].monitor.name, "Display 2");
  EXPECT_TRUE(displays[1].monitor.primary);  // the one at 0,0
  EXPECT_EQ(displays[1].monitor.width, 2560);
  EXPECT_EQ(displays[1].monitor.height, 1440);

  // Sizes not known yet: the logical ones; nothing at 0,0: the first is primary.
  auto early = waylandDisplays({{7, 10, 10, 800, 600}}, {});
  // An empty size list must not drop the display: it keeps its stream's own 800x600.
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].monitor.width, 800);
  EXPECT_TRUE(early[0].monitor.primary);
}

TEST(WaylandDisplays, DesktopPixelsToStreamPositions) {
  // The second display starts at its logical x of 1280 but is 2560 pixels wide, so it covers
  // pixels 1280 to 3839. A position in its stream is the offset divided by the scale: pixel
  // 1480,100 gives 200 / 2 = 100 and 100 / 2 = 50.
  std::vector<PortalStream> streams = {{50, 0, 0, 1280, 720}, {51, 1280, 0, 1280, 720}};
  auto displays = waylandDisplays(streams, {{1280, 720}, {2560, 1440}});
  struct Case {
    PixelPoint at;
    bool found;
    std::uint32_t node;
    double x, y;
  } cases[] = {
      {{0, 0}, true, 50, 0, 0},
      {{1279, 719}, true, 50, 1279, 719},
      {{1280, 0}, true, 51, 0, 0},
      {{1280 + 200, 100}, true, 51, 100, 50},  // the scaled display
      {{3839, 1439}, true, 51, 1279.5, 719.5},
      {{-1, 5}, false, 0, 0, 0},
      {{100, 720}, false, 0, 0, 0},  // below the first display, nothing there
      {{3840, 0}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto p = streamPointFor(displays, c.at);
    ASSERT_EQ(p.has_value(), c.found) << c.at.x << "," << c.at.y;
    // Rows that expect no display end here, so their node and coordinates are mere fillers.
    if (!p) continue;
    EXPECT_EQ(p->node, c.node);
    EXPECT_DOUBLE_EQ(p->x, c.x);
    EXPECT_DOUBLE_EQ(p->y, c.y);
  }
}

TEST(WaylandDisplays, PointsGoToTheStreamOfTheDisplayTheyName) {
  std::vector<PortalStream> streams = {{50, 0, 0, 1280, 720}, {51, 1280, 0, 1280, 720}};
  auto displays = waylandDisplays(streams, {{1280, 720}, {2560, 1440}});
  ASSERT_EQ(displays.size(), 2u);
  // The key is the stream's node number as text, and it is what ties a monitor handed out earlier
  // to its stream.
  EXPECT_EQ(displays[0].monitor.key, "50");
  EXPECT_EQ(displays[1].monitor.key, "51");
  const Monitor first = displays[0].monitor;
  const Monitor second = displays[1].monitor;
  // Without a key the display has to be recognised by its geometry, which is left unchanged here.
  Monitor byPlace = second;
  byPlace.key.clear();
  // Keeps the place of the first display but has a key that no stream carries. It must not fall
  // back to the place, or input would go to a display other than the one named.
  Monitor unknown = first;
  unknown.key = "99";
  // Points outside the named display are pulled to its nearest edge: x 1300 on a display 1280 wide
  // becomes 1279, and -5 becomes 0. streamPointFor would have sent the same pixel 1300,10 to node
  // 51.
  struct Case {
    const char* name;
    Monitor display;
    PixelPoint at;
    bool found;
    std::uint32_t node;
    double x, y;
  } cases[] = {
      {"first", first, {300, 200}, true, 50, 300, 200},
      {"second, scaled", second, {1280 + 200, 100}, true, 51, 100, 50},
      // The second display's pixels start where the first one's logical space ends: the named
      // display decides, not the pixel.
      {"beyond the first's edge", first, {1300, 10}, true, 50, 1279, 10},
      {"above the first's top", first, {-5, -5}, true, 50, 0, 0},
      {"by its place when it has no key", byPlace, {1280, 0}, true, 51, 0, 0},
      {"a display no longer shared", unknown, {10, 10}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = streamPointOn(displays, c.display, c.at);
    // The presence check comes first and is fatal, so the fields are read only when a stream was
    // found.
    ASSERT_EQ(p.has_value(), c.found);
    if (!p) continue;
    EXPECT_EQ(p->node, c.node);
    EXPECT_DOUBLE_EQ(p->x, c.x);
    EXPECT_DOUBLE_EQ(p->y, c.y);
  }
}

}  // namespace
}  // namespace ov
