// Which characters a compositor's keyboard layout can type, from the layout text every Wayland
// client is sent (compiled here from this machine's XKB data).

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <string>

#include "platform/wayland/keyboard_layout.h"

namespace ov {
namespace {

// The layout text of an XKB layout and variant; empty when this machine lacks it.
std::string layoutText(const char* layout, const char* variant) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!context) return {};
  xkb_rule_names names{"evdev", "pc105", layout, variant, ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::string text;
  if (keymap) {
    char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (s) text = s;
    std::free(s);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return text;
}

TEST(KeyboardLayout, KeysymsEachLayoutCanType) {
  struct Case {
    const char* layout;
    const char* variant;
    char32_t c;
    std::uint32_t keysym;  // 0: cannot be typed
  };
  const Case cases[] = {
      {"us", "", U'a', 0x61},
      {"us", "", U'A', 0x41},
      {"us", "", U'!', 0x21},
      {"us", "", U'\n', 0xff0d},
      {"us", "", U'\t', 0xff09},
      {"us", "", U'ü', 0},
      {"us", "", U'ß', 0},
      {"us", "", U'Ж', 0},
      {"us", "", U'\x01', 0},
      // AltGr reaches the third level.
      {"us", "altgr-intl", U'ü', 0xfc},
      {"us", "altgr-intl", U'ß', 0xdf},
      // A character the layout names: the named keysym, not the Unicode one.
      {"us", "altgr-intl", U'€', 0x20ac},
      {"us", "altgr-intl", U'Ж', 0},
      {"de", "", U'ü', 0xfc},
      {"de", "", U'ß', 0xdf},
      {"ru", "", U'Ж', 0x6f6},
      // The fourth level (Shift+AltGr) is beyond what the compositor presses.
      {"us", "altgr-intl", U'Ü', 0},
  };
  for (const Case& c : cases) {
    std::string text = layoutText(c.layout, c.variant);
    if (text.empty()) {
      ADD_FAILURE() << "no XKB layout " << c.layout << "(" << c.variant << ") here";
      continue;
    }
    auto layout = KeyboardLayout::fromKeymapText(text);
    ASSERT_TRUE(layout) << layout.error().message();
    EXPECT_EQ(layout->keysymFor(c.c), c.keysym)
        << c.layout << "(" << c.variant << ") U+" << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

// The keys an EIS keyboard presses for a keysym: the key of its lowest level, with Shift or
// AltGr held for the levels that need them.
TEST(KeyboardLayout, StrokesTypeEachKeysymWithItsLevel) {
  struct Case {
    const char* layout;
    const char* variant;
    std::uint32_t keysym;
    std::uint16_t key;  // 0: no stroke
    bool shift;
    bool altGr;
  };
  const Case cases[] = {
      {"us", "", 0x61, KEY_A, false, false},
      {"us", "", 0x41, KEY_A, true, false},
      {"us", "", 0x21, KEY_1, true, false},
      {"us", "", 0xff0d, KEY_ENTER, false, false},
      {"us", "", 0xfc, 0, false, false},
      {"us", "altgr-intl", 0xfc, KEY_Y, false, true},
      {"us", "altgr-intl", 0xdf, KEY_S, false, true},
      {"us", "altgr-intl", 0x20ac, KEY_5, false, true},
      {"de", "", 0x7a, KEY_Y, false, false},  // z where US has y
      {"de", "", 0x40, KEY_Q, false, true},   // @ is AltGr+q
      {"de", "", 0xfc, KEY_LEFTBRACE, false, false},
      // Keypad levels need NumLock, which a stroke does not press: the digit row types it.
      {"us", "", 0x37, KEY_7, false, false},
  };
  for (const Case& c : cases) {
    std::string text = layoutText(c.layout, c.variant);
    if (text.empty()) {
      ADD_FAILURE() << "no XKB layout " << c.layout << "(" << c.variant << ") here";
      continue;
    }
    auto layout = KeyboardLayout::fromKeymapText(text);
    ASSERT_TRUE(layout) << layout.error().message();
    SCOPED_TRACE(testing::Message()
                 << c.layout << "(" << c.variant << ") keysym 0x" << std::hex << c.keysym);
    std::optional<KeyStroke> stroke = layout->strokeFor(c.keysym);
    if (c.key == 0) {
      EXPECT_FALSE(stroke);
      continue;
    }
    ASSERT_TRUE(stroke);
    EXPECT_EQ(stroke->key, c.key);
    EXPECT_EQ(stroke->shift, c.shift);
    EXPECT_EQ(stroke->altGr, c.altGr);
    EXPECT_EQ(layout->shiftKey(), KEY_LEFTSHIFT);
    if (c.altGr) {
      EXPECT_EQ(layout->altGrKey(), KEY_RIGHTALT);
    }
  }
}

TEST(KeyboardLayout, BrokenLayoutTextIsAnError) {
  EXPECT_EQ(KeyboardLayout::fromKeymapText("xkb_keymap { nonsense").error().message(),
            "the keyboard layout does not compile");
  EXPECT_FALSE(KeyboardLayout::fromKeymapText(""));
}

TEST(KeyboardLayout, NoCompositorIsAnError) {
  const char* old = std::getenv("WAYLAND_DISPLAY");
  std::string saved = old ? old : "";
  setenv("WAYLAND_DISPLAY", "ov-no-such-compositor", 1);
  auto layout = KeyboardLayout::read(std::chrono::milliseconds(500));
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().message(), "no Wayland compositor to read the keyboard layout from");
  if (old)
    setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
  else
    unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace ov
