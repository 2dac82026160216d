// Mutter's answers read into plain values, from recorded and crafted replies.

#include "platform/wayland/mutter_answers.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace ov {
namespace {

// The value a GVariant text describes; null when it does not parse.
GVariant* parsed(const char* text) {
  GError* error = nullptr;
  GVariant* v = g_variant_parse(nullptr, text, nullptr, nullptr, &error);
  if (error) {
    ADD_FAILURE() << text << ": " << error->message;
    g_error_free(error);
  }
  return v ? g_variant_ref_sink(v) : nullptr;
}

TEST(MutterAnswers, Monitors) {
  struct Case {
    const char* state;
    std::string monitors;  // connector, '*' when primary, apart by spaces
    std::string error;
  } cases[] = {
      // Recorded on the headless test desktop (mutter 43.8).
      {"(uint32 2, [(('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00'), "
       "[('1280x720@60.000', 1280, 720, 60.0, 1.0, [1.0], {'is-current': <true>})], "
       "{'is-builtin': <false>})], [(0, 0, 1.0, uint32 0, true, "
       "[('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00')], @a{sv} {})], "
       "{'layout-mode': <uint32 2>})",
       "Meta-0*", ""},
      // Two logical monitors, the second one primary, one of them mirrored on two connectors.
      {"(uint32 5, @a((ssss)a(siiddada{sv})a{sv}) [], "
       "[(0, 0, 1.0, uint32 0, false, [('DP-1', 'a', 'b', 'c'), ('DP-2', 'a', 'b', 'd')], "
       "@a{sv} {}), (1920, 0, 2.0, uint32 0, true, [('eDP-1', 'a', 'b', 'c')], @a{sv} {})], "
       "@a{sv} {})",
       "DP-1 DP-2 eDP-1*", ""},
      // Wrongly typed or missing parts.
      {"(uint32 5, @a((ssss)a(siiddada{sv})a{sv}) [], @a(iiduba(ssss)a{sv}) [], @a{sv} {})", "",
       "the display configuration has no monitor"},
      {"(uint32 5, @a((ssss)a(siiddada{sv})a{sv}) [], "
       "[(0, 0, 1.0, uint32 0, true, @a(ssss) [], @a{sv} {})], @a{sv} {})",
       "", "the logical monitor at 0,0 has no monitor"},
      {"(uint32 5, @a((ssss)a(siiddada{sv})a{sv}) [], [(0, 0, true, [('DP-1', 'a', 'b', 'c')])], "
       "@a{sv} {})",
       "",
       "the display configuration's logical monitors are a(iiba(ssss)), not a(iiduba(ssss)a{sv})"},
      {"(uint32 5,)", "",
       "the display configuration is not a (serial, monitors, logical monitors) reply"},
      {"'text'", "",
       "the display configuration is not a (serial, monitors, logical monitors) reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    GVariant* v = parsed(c.state);
    ASSERT_TRUE(v);
    auto got = mutterMonitors(v);
    g_variant_unref(v);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::string text;
    for (const MutterMonitor& m : *got)
      text += (text.empty() ? "" : " ") + m.connector + (m.primary ? "*" : "");
    EXPECT_EQ(text, c.monitors);
  }
  EXPECT_FALSE(mutterMonitors(nullptr));
}

TEST(MutterAnswers, StreamPlace) {
  struct Case {
    const char* parameters;
    int x, y, width, height;
    std::string error;
  } cases[] = {
      // Recorded.
      {"{'position': <(0, 0)>, 'size': <(1280, 720)>, 'output-name': <'Meta-0'>}", 0, 0, 1280, 720,
       ""},
      {"{'position': <(1920, -40)>, 'size': <(1280, 1024)>}", 1920, -40, 1280, 1024, ""},
      {"{'size': <(1280, 720)>}", 0, 0, 0, 0, "the stream's parameters have no position (ii)"},
      {"{'position': <(0, 0)>, 'size': <(uint32 1280, uint32 720)>}", 0, 0, 0, 0,
       "the stream's parameters have no size (ii)"},
      {"{'position': <'0,0'>, 'size': <(1280, 720)>}", 0, 0, 0, 0,
       "the stream's parameters have no position (ii)"},
      {"{'position': <(0, 0)>, 'size': <(0, 720)>}", 0, 0, 0, 0, "the stream's size is 0x720"},
      {"[1, 2]", 0, 0, 0, 0, "the stream's parameters are not a dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    GVariant* v = parsed(c.parameters);
    ASSERT_TRUE(v);
    auto got = mutterStreamPlace(v);
    g_variant_unref(v);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->x, c.x);
    EXPECT_EQ(got->y, c.y);
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
  }
}

TEST(MutterAnswers, NodesPathsAndProperties) {
  struct Case {
    const char* text;
    const char* kind;  // node, path, string
    std::string value;
    std::string error;
  } cases[] = {
      {"(uint32 37,)", "node", "37", ""},
      {"(37,)", "node", "", "the stream's PipeWire node comes as (i), not (u)"},
      {"()", "node", "", "the stream's PipeWire node comes as (), not (u)"},
      {"(objectpath '/org/gnome/Mutter/RemoteDesktop/Session/u1',)", "path",
       "/org/gnome/Mutter/RemoteDesktop/Session/u1", ""},
      {"('/org/gnome/Mutter/RemoteDesktop/Session/u1',)", "path", "",
       "creating: the answer is (s), not (o)"},
      {"(<'d2c1a0f7-1b2c'>,)", "string", "d2c1a0f7-1b2c", ""},
      {"(<uint32 7>,)", "string", "", "the id is u, not s"},
      {"('d2c1',)", "string", "", "the id: the answer is (s), not (v)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GVariant* v = parsed(c.text);
    ASSERT_TRUE(v);
    std::string kind = c.kind, value;
    Error error;
    if (kind == "node") {
      auto got = mutterStreamNode(v);
      if (got)
        value = std::to_string(*got);
      else
        error = got.error();
    } else if (kind == "path") {
      auto got = mutterObjectPath(v, "creating");
      if (got)
        value = *got;
      else
        error = got.error();
    } else {
      auto got = mutterStringProperty(v, "the id");
      if (got)
        value = *got;
      else
        error = got.error();
    }
    g_variant_unref(v);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(error.message(), c.error);
  }
}

}  // namespace
}  // namespace ov
