// The Wayland grabber's wait for a change on the headless GNOME desktop of
// tests/support/with-wayland.sh: a wake-up from another thread ends it at once, whether it came
// during the wait or just before it, so a request or the session's end never waits for a
// picture that an idle desktop does not send.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/wayland/mutter_session.h"
#include "platform/wayland/wayland_desktop.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

TEST(WaylandCaptureWait, AWakeUpEndsTheWaitAtOnce) {
  ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY")) << "runs on the desktop of with-wayland.sh";
  ASSERT_TRUE(MutterSession::available().ok()) << MutterSession::available().message();
  WaylandOptions options;
  options.path = WaylandPath::kMutter;
  WaylandDesktop desk(options);
  DesktopRequest request;
  request.input = false;
  auto grant = desk.open(std::move(request));
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  const Monitor display = desk.monitors()[0];
  auto capturer = desk.newCapturer();
  std::vector<std::uint8_t> frame;
  ASSERT_FALSE(capturer->grab(display, frame));

  struct Case {
    const char* when;
    std::chrono::milliseconds delay;  // after the wait began; negative: before it
  } cases[] = {{"during the wait", 300ms}, {"before the wait", -1ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    (void)capturer->changes(display);  // what changed so far is taken
    std::jthread waker;
    if (c.delay.count() < 0) {
      capturer->wake();
    } else {
      waker = std::jthread([&capturer, delay = c.delay] {
        std::this_thread::sleep_for(delay);
        capturer->wake();
      });
    }
    const auto started = std::chrono::steady_clock::now();
    capturer->waitForChange(60s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the wake-up did not end it";
  }
  desk.close(*grant);
}

}  // namespace
}  // namespace ov
