// Our windows as GTK tells them, on a real X server with a window manager (run under
// tests/support/with-xvfb.sh --wm): the pointer moved by XTest (xdotool) into, across and out of
// our windows, and the active window switched between ours and another client's. The test's
// main thread runs GTK; the answers are read as another thread would read them.

#include "platform/gtk/gtk_own_windows.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

#include "x_helpers.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

void spin(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(5000);
  }
}

// Runs GTK until `pred` holds; false after a generous bound.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    spin(10ms);
  }
  return pred();
}

// Holds for a while as GTK runs.
bool stays(const std::function<bool()>& pred, std::chrono::milliseconds span = 400ms) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!pred()) return false;
    spin(10ms);
  }
  return pred();
}

bool xdo(const std::string& args) {
  return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

bool pointerTo(int x, int y) {
  return xdo("mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
}

class GtkOwnWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(pointerTo(5, 5));
    own_ = GtkOwnWindows::create();
    // Our window at (200, 200), 300 × 200, with a button (a window of its own inside ours) at
    // (100, 80) inside it.
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "ours");
    gtk_window_set_default_size(GTK_WINDOW(window_), 300, 200);
    gtk_window_move(GTK_WINDOW(window_), 200, 200);
    GtkWidget* fixed = gtk_fixed_new();
    button_ = gtk_button_new_with_label("button");
    gtk_widget_set_size_request(button_, 100, 40);
    gtk_fixed_put(GTK_FIXED(fixed), button_, 100, 80);
    gtk_container_add(GTK_CONTAINER(window_), fixed);
    gtk_widget_show_all(window_);
    ASSERT_TRUE(eventually([&] { return gtk_widget_get_mapped(window_); }));
    spin(200ms);
  }

  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    spin(50ms);
  }

  // Where a point of our window's own area is on the root window.
  std::pair<int, int> rootOf(GtkWidget* widget, int x, int y) {
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
    GtkAllocation a{};
    gtk_widget_get_allocation(widget, &a);
    bool ownWindow = gtk_widget_get_has_window(widget);
    return {ox + x + (ownWindow ? 0 : a.x), oy + y + (ownWindow ? 0 : a.y)};
  }

  std::shared_ptr<GtkOwnWindows> own_;
  GtkWidget* window_ = nullptr;
  GtkWidget* button_ = nullptr;
};

TEST_F(GtkOwnWindowsTest, PointerIsInsideBetweenEnterAndLeave) {
  auto inside = [&] { return own_->windowAtIsOurs({5, 5}); };  // positions do not count
  EXPECT_TRUE(stays([&] { return !inside(); }));

  auto [wx, wy] = rootOf(window_, 20, 20);
  ASSERT_TRUE(pointerTo(wx, wy));
  EXPECT_TRUE(eventually(inside));

  // Into the button's own window and back: the pointer never left ours.
  auto [bx, by] = rootOf(button_, 50, 20);
  ASSERT_TRUE(pointerTo(bx, by));
  EXPECT_TRUE(stays(inside));
  ASSERT_TRUE(pointerTo(wx, wy));
  EXPECT_TRUE(stays(inside));

  ASSERT_TRUE(pointerTo(5, 5));
  EXPECT_TRUE(eventually([&] { return !inside(); }));

  // Straight into the button from outside, then out again from there.
  ASSERT_TRUE(pointerTo(bx, by));
  EXPECT_TRUE(eventually(inside));
  ASSERT_TRUE(pointerTo(5, 5));
  EXPECT_TRUE(eventually([&] { return !inside(); }));
}

TEST_F(GtkOwnWindowsTest, AGrabElsewhereDoesNotTakeThePointerOut) {
  auto inside = [&] { return own_->windowAtIsOurs({}); };
  auto [wx, wy] = rootOf(window_, 20, 20);
  ASSERT_TRUE(pointerTo(wx, wy));
  ASSERT_TRUE(eventually(inside));

  // A pop-up of ours elsewhere takes the pointer, as a menu does.
  GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_default_size(GTK_WINDOW(popup), 100, 100);
  gtk_window_move(GTK_WINDOW(popup), 900, 700);
  gtk_widget_show_all(popup);
  ASSERT_TRUE(eventually([&] { return gtk_widget_get_mapped(popup); }));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  ASSERT_EQ(gdk_seat_grab(seat, gtk_widget_get_window(popup), GDK_SEAT_CAPABILITY_POINTER, FALSE,
                          nullptr, nullptr, nullptr, nullptr),
            GDK_GRAB_SUCCESS);
  EXPECT_TRUE(stays(inside));
  gdk_seat_ungrab(seat);
  EXPECT_TRUE(stays(inside));

  // Closing the pop-up under the pointer, and a window of ours going away, leave nothing inside.
  ASSERT_TRUE(pointerTo(950, 750));
  EXPECT_TRUE(eventually(inside));
  gtk_widget_destroy(popup);
  EXPECT_TRUE(eventually([&] { return !inside(); }));
}

TEST_F(GtkOwnWindowsTest, ActiveWhileOneOfOursIsActive) {
  auto active = [&] { return own_->activeWindowIsOurs(); };
  ForeignWindow window(700, 100, 200, 200);
  const unsigned long foreign = window.id();
  ASSERT_NE(foreign, 0u);
  ASSERT_TRUE(xdo("search --sync --name '^foreign$'"));
  ASSERT_TRUE(xdo("windowactivate --sync " + std::to_string(foreign)));
  EXPECT_TRUE(eventually([&] { return !active(); }));

  gtk_window_present(GTK_WINDOW(window_));
  EXPECT_TRUE(eventually(active));
  ASSERT_TRUE(xdo("windowactivate --sync " + std::to_string(foreign)));
  EXPECT_TRUE(eventually([&] { return !active(); }));

  // A second window of ours, active in its turn; our first one gone while it was active.
  GtkWidget* second = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(second), "second");
  gtk_widget_show_all(second);
  gtk_window_present(GTK_WINDOW(second));
  EXPECT_TRUE(eventually(active));
  gtk_widget_destroy(second);
  EXPECT_TRUE(eventually([&] { return !active(); }));
}

// A press away from the pointer moves it first and waits for our windows to hear of it; the
// display server is never asked where the pointer is (Xwayland would answer with the last place
// the pointer had over an X window). The wait ends with the crossing, and the answer follows it.
TEST_F(GtkOwnWindowsTest, AWaitForThePointerEndsWhenOurWindowHearsItGo) {
  auto [wx, wy] = rootOf(window_, 20, 20);
  ASSERT_TRUE(pointerTo(wx, wy));
  ASSERT_TRUE(eventually([&] { return own_->windowAtIsOurs({}); }));
  const std::uint64_t mark = own_->pointerMark();
  ASSERT_TRUE(pointerTo(5, 5));  // heard once GTK runs again
  auto waited = std::async(std::launch::async, [&] {
    own_->awaitPointer(mark);
    return own_->windowAtIsOurs({});
  });
  while (waited.wait_for(0s) != std::future_status::ready)
    spin(5ms);
  EXPECT_FALSE(waited.get());
  EXPECT_NE(own_->pointerMark(), mark);
}

// The technician's press elsewhere takes the focus from ours until one of ours takes it again.
TEST_F(GtkOwnWindowsTest, APressElsewhereTakesTheFocusUntilOursTakesItBack) {
  auto active = [&] { return own_->activeWindowIsOurs(); };
  gtk_window_present(GTK_WINDOW(window_));
  ASSERT_TRUE(eventually(active));
  own_->pressedElsewhere();
  EXPECT_TRUE(stays([&] { return !active(); }));

  ForeignWindow window(700, 100, 200, 200);
  ASSERT_NE(window.id(), 0u);
  ASSERT_TRUE(xdo("search --sync --name '^foreign$'"));
  ASSERT_TRUE(xdo("windowactivate --sync " + std::to_string(window.id())));
  gtk_window_present(GTK_WINDOW(window_));
  EXPECT_TRUE(eventually(active));
}

}  // namespace
}  // namespace ov
