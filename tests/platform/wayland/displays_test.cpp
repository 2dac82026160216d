// Displays that change mid-session on a real headless GNOME desktop (run under
// tests/support/with-wayland.sh), through mutter's own remote-desktop session: a monitor turned
// by DisplayConfig.ApplyMonitorsConfig, after which mutter 43 ends the session and mutter 48 keeps
// it, is shared again and listed and grabbed at its new size; a virtual monitor another
// screen-cast session adds gets a stream of its own, and loses it when that session stops.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/portal_input.h"
#include "platform/wayland/wayland_desktop.h"
#include "wayland_test_support.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

// The first monitor of DisplayConfig and its current mode, as ApplyMonitorsConfig names them.
struct MonitorMode {
  std::uint32_t serial = 0;
  std::string connector;
  std::string mode;
};

GVariant* callDisplayConfig(GDBusConnection* bus, const char* method, GVariant* args,
                            std::string& error) {
  GError* e = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kDisplayConfig, kDisplayConfigPath, kDisplayConfig, method,
                                  args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
  if (!reply) {
    error = e ? e->message : "no reply";
    if (e) g_error_free(e);
  }
  return reply;
}

bool currentMode(GDBusConnection* bus, MonitorMode& out, std::string& error) {
  GVariant* state = callDisplayConfig(bus, "GetCurrentState", nullptr, error);
  if (!state) return false;
  GVariantIter* monitors = nullptr;
  g_variant_get(state, "(ua((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", &out.serial,
                &monitors, nullptr, nullptr);
  GVariant* monitor = g_variant_iter_next_value(monitors);
  bool found = false;
  if (monitor) {
    const gchar* connector = nullptr;
    GVariantIter* modes = nullptr;
    g_variant_get(monitor, "((&ssss)a(siiddada{sv})@a{sv})", &connector, nullptr, nullptr, nullptr,
                  &modes, nullptr);
    out.connector = connector;
    GVariant* mode;
    while (!found && (mode = g_variant_iter_next_value(modes))) {
      const gchar* id = nullptr;
      GVariant* props = nullptr;
      g_variant_get(mode, "(&siiddad@a{sv})", &id, nullptr, nullptr, nullptr, nullptr, nullptr,
                    &props);
      gboolean current = FALSE;
      if (g_variant_lookup(props, "is-current", "b", &current) && current) {
        out.mode = id;
        found = true;
      }
      g_variant_unref(props);
      g_variant_unref(mode);
    }
    g_variant_iter_free(modes);
    g_variant_unref(monitor);
  }
  g_variant_iter_free(monitors);
  g_variant_unref(state);
  if (!found) error = "no monitor with a current mode";
  return found;
}

// Turns the first monitor to `transform` (0 normal, 1 by 90 degrees), at once and for now only.
bool turnMonitor(GDBusConnection* bus, std::uint32_t transform, std::string& error) {
  MonitorMode m;
  if (!currentMode(bus, m, error)) return false;
  GVariantBuilder logical;
  g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
  GVariantBuilder monitors;
  g_variant_builder_init(&monitors, G_VARIANT_TYPE("a(ssa{sv})"));
  g_variant_builder_add(&monitors, "(ss@a{sv})", m.connector.c_str(), m.mode.c_str(),
                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  g_variant_builder_add(&logical, "(iidub@a(ssa{sv}))", 0, 0, 1.0, transform, TRUE,
                        g_variant_builder_end(&monitors));
  constexpr std::uint32_t kTemporary = 1;
  GVariant* reply =
      callDisplayConfig(bus, "ApplyMonitorsConfig",
                        g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", m.serial, kTemporary,
                                      g_variant_builder_end(&logical),
                                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                        error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// A virtual monitor of a screen-cast session of the test's own, as another remote-desktop
// program would make it: mutter adds it to the desktop once a consumer reads its stream.
class VirtualMonitor {
 public:
  explicit VirtualMonitor(GDBusConnection* bus) : bus_(bus) {}
  ~VirtualMonitor() { stop(); }

  bool start(std::string& error) {
    GVariant* session = call("/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                             "CreateSession", g_variant_new_parsed("(@a{sv} {},)"), error);
    if (!session) return false;
    const gchar* path = nullptr;
    g_variant_get(session, "(&o)", &path);
    session_ = path;
    g_variant_unref(session);
    GVariant* stream = call(session_, "org.gnome.Mutter.ScreenCast.Session", "RecordVirtual",
                            g_variant_new_parsed("(@a{sv} {},)"), error);
    if (!stream) return false;
    g_variant_get(stream, "(&o)", &path);
    const std::string streamPath = path;
    g_variant_unref(stream);
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.ScreenCast.Stream",
        "PipeWireStreamAdded", streamPath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters,
           gpointer data) { g_variant_get(parameters, "(u)", static_cast<std::uint32_t*>(data)); },
        &node_, nullptr);
    GVariant* started =
        call(session_, "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr, error);
    if (!started) return false;
    g_variant_unref(started);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         node_ == 0 && std::chrono::steady_clock::now() < until;)
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    if (node_ == 0) {
      error = "mutter named no PipeWire node for the virtual monitor";
      return false;
    }
    auto capture = PipeWireCapture::open(-1, {node_});
    if (!capture) {
      error = capture.error().message();
      return false;
    }
    consumer_ = std::move(*capture);
    return true;
  }

  void stop() {
    consumer_.reset();
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    subscription_ = 0;
    if (session_.empty()) return;
    std::string ignored;
    if (GVariant* r =
            call(session_, "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr, ignored))
      g_variant_unref(r);
    session_.clear();
  }

 private:
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args,
                 std::string& error) {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.ScreenCast", path.c_str(),
                                                  interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    if (!reply) {
      error = std::string(method) + ": " + (e ? e->message : "no reply");
      if (e) g_error_free(e);
    }
    return reply;
  }

  GDBusConnection* bus_;
  std::string session_;
  unsigned subscription_ = 0;
  std::uint32_t node_ = 0;
  std::unique_ptr<PipeWireCapture> consumer_;
};

class WaylandDisplaysTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY")) << "runs on the desktop of with-wayland.sh";
    ASSERT_TRUE(MutterSession::available().ok()) << MutterSession::available().message();
    GError* e = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    ASSERT_TRUE(bus_) << (e ? e->message : "no session bus");
    char name[] = "/tmp/ov-displays-log-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    logName_ = name;
    ASSERT_FALSE(processLog().open(logName_));
  }
  void TearDown() override {
    processLog().close();
    if (!logName_.empty()) {
      if (HasFailure()) {
        std::ifstream in(logName_);
        std::fprintf(stderr, "log:\n%s\n",
                     std::string(std::istreambuf_iterator<char>(in), {}).c_str());
      }
      unlink(logName_.c_str());
    }
    std::string error;
    if (bus_) (void)turnMonitor(bus_, 0, error);
    if (bus_) g_object_unref(bus_);
  }

  // Waits until the desktop lists `count` displays; false after 10 s.
  static bool listsDisplays(WaylandDesktop& desk, size_t count) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
      if (desk.monitors().size() == count && desk.monitors()[0].width > 0) return true;
    return false;
  }
  // The first listed display without a whole picture at its size ("" when every one has
  // one), with the reason; a stream's first picture may still be on its way.
  static std::string firstDisplayWithoutPicture(WaylandDesktop& desk) {
    auto capturer = desk.newCapturer();
    std::vector<std::uint8_t> frame;
    for (const Monitor& m : desk.monitors()) {
      Error grabbed;
      for (auto until = std::chrono::steady_clock::now() + 5s;
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
        if (!(grabbed = capturer->grab(m, frame))) break;
      if (grabbed) return m.name + ": " + grabbed.message();
      if (m.width <= 0 || frame.size() != static_cast<size_t>(m.width) * m.height * 4)
        return m.name + ": a picture of " + std::to_string(frame.size()) + " bytes";
    }
    return "";
  }

  std::string log() const {
    std::ifstream in(logName_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waits until the desktop lists one display of `width` × `height`; false after 10 s.
  static bool listsOneDisplayOf(WaylandDesktop& desk, int width, int height) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::vector<Monitor> list = desk.monitors();
      if (list.size() == 1 && list[0].width == width && list[0].height == height) return true;
    }
    return false;
  }

  // Waits until the desktop shares the displays under another session than `generation`;
  // false after 10 s.
  static bool sharedAgain(WaylandDesktop& desk, std::uint64_t generation) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto o = desk.current();
      if (o && o->generation != generation) return true;
    }
    return false;
  }

  // After the monitors change, mutter 48 gives a new stream of a monitor no first picture
  // until it paints that monitor again, and nothing paints on this idle desktop: a full-screen
  // window mapped after the streams connected gives the desktop something to paint.
  static std::unique_ptr<Child> paintTheDesktop() {
    auto window =
        std::make_unique<Child>(std::vector<std::string>{std::getenv("OV_PAINT_WINDOW"), kColour});
    if (!window->waitForLine("ready", 15s)) return nullptr;
    return window;
  }

  GDBusConnection* bus_ = nullptr;
  std::string logName_;
};

TEST_F(WaylandDisplaysTest, ATurnedMonitorIsListedAndGrabbedAtItsNewSizeAndCountedAsAChange) {
  WaylandOptions options;
  options.path = WaylandPath::kMutter;
  WaylandDesktop desk(options);
  DesktopRequest request;
  request.input = false;
  auto grant = desk.open(std::move(request));
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  const std::vector<Monitor> before = desk.monitors();
  ASSERT_EQ(before.size(), 1u);
  const Monitor wide = before[0];
  ASSERT_GT(wide.width, wide.height) << "the headless monitor starts wider than high";
  auto capturer = desk.newCapturer();
  std::vector<std::uint8_t> frame;
  ASSERT_FALSE(capturer->grab(wide, frame));
  ASSERT_TRUE(std::getenv("OV_PAINT_WINDOW"));

  struct Turn {
    std::uint32_t transform;
    int width, height;
  } turns[] = {{1, wide.height, wide.width}, {0, wide.width, wide.height}};
  Monitor shown = wide;
  for (const Turn& turn : turns) {
    SCOPED_TRACE(testing::Message() << "transform " << turn.transform);
    const std::uint64_t version = desk.displaysVersion();
    auto before = desk.current();
    ASSERT_TRUE(before);
    std::string error;
    ASSERT_TRUE(turnMonitor(bus_, turn.transform, error)) << error;
    // Mutter 43 ends the session, mutter 48 keeps it and renegotiates its stream: either way
    // the desktop shares the monitor again.
    ASSERT_TRUE(sharedAgain(desk, before->generation)) << "not shared again";
    before.reset();
    ASSERT_TRUE(listsOneDisplayOf(desk, turn.width, turn.height))
        << "listed as " << desk.monitors()[0].width << "x" << desk.monitors()[0].height;
    EXPECT_NE(desk.displaysVersion(), version) << "counted as a change of the displays";
    const Monitor now = desk.monitors()[0];
    // The old size is refused with a reason, never read beyond the picture.
    Error stale = capturer->grab(shown, frame);
    EXPECT_TRUE(stale) << "a grab at the old size";
    auto window = paintTheDesktop();
    ASSERT_TRUE(window) << "the paint window was not shown";
    Error grabbed;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
      if (!(grabbed = capturer->grab(now, frame))) break;
    ASSERT_FALSE(grabbed) << "a grab at the new size: " << grabbed.message();
    EXPECT_EQ(frame.size(), static_cast<size_t>(turn.width) * turn.height * 4);
    shown = now;
  }
  desk.close(*grant);
  // The desktop shares the monitors again at each turn, and never loses them.
  std::ifstream in(logName_);
  const std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("sharing them again"), std::string::npos) << log;
  EXPECT_EQ(log.find("no longer shared"), std::string::npos) << log;
  std::fprintf(stderr, "%s", log.c_str());
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

TEST_F(WaylandDisplaysTest, AMonitorAddedAndRemovedGetsItsOwnStreamAndLosesIt) {
  WaylandOptions options;
  options.path = WaylandPath::kMutter;
  WaylandDesktop desk(options);
  DesktopRequest request;
  request.input = true;  // the pointer gives each monitor something to paint
  auto grant = desk.open(std::move(request));
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  ASSERT_EQ(desk.monitors().size(), 1u);
  const std::uint64_t version = desk.displaysVersion();
  WaylandInputInjector input(desk);

  // Mutter paints a new monitor's view once; a stream that connects under load after that
  // paint gets no picture until something changes there, and nothing draws on a virtual
  // monitor. So a monitor that shows no picture at all is added once more.
  std::optional<VirtualMonitor> added;
  std::string missing;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (added) {
      std::fprintf(stderr, "no picture of the added monitor (%s); adding it again\n",
                   missing.c_str());
      added.reset();
      ASSERT_TRUE(listsDisplays(desk, 1)) << "listed " << desk.monitors().size();
    }
    added.emplace(bus_);
    std::string error;
    ASSERT_TRUE(added->start(error)) << error;
    ASSERT_TRUE(listsDisplays(desk, 2)) << "listed " << desk.monitors().size();
    EXPECT_NE(desk.displaysVersion(), version);
    // Once a monitor is added, mutter 48 gives the new session's stream of the first monitor
    // no picture until something changes there: the pointer crosses each monitor.
    // Until each has a picture, for the streams may still be connecting at the first crossing.
    auto capturer = desk.newCapturer();
    std::vector<std::uint8_t> frame;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until;) {
      bool every = true;
      for (const Monitor& m : desk.monitors()) {
        for (int step = 1; step <= 3; step++)
          input.moveTo(m, {m.left + m.width * step / 4, m.top + m.height / 2});
        every = !capturer->grab(m, frame) && every;
      }
      if (every) break;
    }
    missing = firstDisplayWithoutPicture(desk);
    if (missing.empty()) break;
  }
  EXPECT_EQ(missing, "") << "every display listed has its own picture";

  added.reset();
  ASSERT_TRUE(listsDisplays(desk, 1)) << "listed " << desk.monitors().size();
  desk.close(*grant);
  // Mutter keeps the session when a monitor comes; its MonitorsChanged has it opened again.
  EXPECT_NE(log().find("mutter says the monitors changed"), std::string::npos) << log();
  EXPECT_EQ(log().find("no longer shared"), std::string::npos) << log();
}

}  // namespace
}  // namespace ov
