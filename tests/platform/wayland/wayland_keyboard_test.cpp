// Which characters a compositor's keyboard layout can type, from the layout text every Wayland
// client is sent (compiled here from this machine's XKB data).

#include <gtest/gtest.h>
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
