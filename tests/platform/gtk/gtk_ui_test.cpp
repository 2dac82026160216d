// The real window on an X server (run under tests/support/with-xvfb.sh --wm). Each test runs the
// window on the test's main thread, which becomes the UI thread, and drives it from a worker:
// through the UI interface, through GTK inside posted steps, and from outside with real X input
// (xdotool) and X queries (xwininfo, xprop).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "platform/gtk/gtk_ui.h"
#include "platform/gtk/layout.h"
#include "x_helpers.h"

namespace ov {
namespace {

// Runs a shell command and returns its standard output.
std::string shell(const std::string& cmd) {
  // The exit status is dropped, so callers judge a command by its text alone. A command that could
  // not be started reads the same as one that printed nothing: an empty string.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  // Reads to the end of the output, so the command has closed its standard output before we
  // return. Line ends stay in the text, and callers compare with them or strip them.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

// Polls `pred` until it holds; gives up after a generous bound so a broken test fails instead of
// hanging.
bool eventually(const std::function<bool()>& pred, Duration limit = 10s) {
  // Sleeps between tries instead of running GTK, because the callers are on the worker while the
  // UI thread runs its own loop. The last try after the deadline gives a slow predicate one more
  // look.
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Runs `fn` on the UI thread and waits for its result.
template <class F>
auto onUi(UI& ui, F fn) -> decltype(fn()) {
  using T = decltype(fn());
  // The step holds shared ownership of both objects, so one that runs after the wait has timed out
  // still writes to live memory. T has to be default-constructible and cannot be void, which is
  // why steps with nothing to tell return true.
  auto done = std::make_shared<Signal>();
  auto value = std::make_shared<T>();
  ui.Post([fn, done, value] {
    *value = fn();
    done->raise();
  });
  // A timeout is recorded but does not stop the caller, which goes on with a value-initialised
  // result such as false, 0 or null.
  EXPECT_TRUE(done->waitFor(10s)) << "a posted step did not run";
  return *value;
}

// Looks for the widget name and not the title, since the message boxes carry the same title as the
// window. Touches GTK, so call it on the UI thread. Null when there is no such window.
GtkWindow* mainWindow() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(l->data)), "ov-main") == 0)
      found = GTK_WINDOW(l->data);
  }
  // Only the list is ours to free; the windows in it are borrowed.
  g_list_free(all);
  return found;
}

// Searches depth first, the root itself included, and stops at the first match. Null when no
// widget below has the name.
GtkWidget* findNamed(GtkWidget* root, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* l = children; l && !found; l = l->next)
    found = findNamed(GTK_WIDGET(l->data), name);
  g_list_free(children);
  return found;
}

// Finds the real widget by the name the layout table gives it, so it depends on the window naming
// its widgets from that table. Call it on the UI thread; null when the window or the widget is
// missing.
GtkWidget* control(Control c) {
  GtkWindow* w = mainWindow();
  return w ? findNamed(GTK_WIDGET(w), std::string(controlSpec(c).name).c_str()) : nullptr;
}

// The open message box, if any.
GtkWidget* openDialog() {
  // A hidden message dialog does not count, so null means that no box is on show. With several
  // open, the last in GTK's list is returned. Like the other finders it belongs on the UI thread,
  // usually through onUi.
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// Gives an empty string when there is no window or nothing in it has the focus, so a comparison
// with a control's name simply fails.
std::string focusName(UI& ui) {
  return onUi(ui, [] {
    GtkWindow* w = mainWindow();
    GtkWidget* f = w ? gtk_window_get_focus(w) : nullptr;
    return std::string(f ? gtk_widget_get_name(f) : "");
  });
}

// Returns xprop's text unparsed; callers look for "Iconic" or "Normal" in it. A window that is
// gone leaves no such word.
std::string wmState(unsigned long xid) {
  return shell("xprop -id " + std::to_string(xid) + " WM_STATE 2>/dev/null");
}

// The id follows "# " in xprop's line: "window id # 0x1a00003" is read from the "0x" on, which
// base 16 accepts, and gives 27262979. 0 when the property is not there.
unsigned long activeWindow() {
  std::string out = shell("xprop -root _NET_ACTIVE_WINDOW 2>/dev/null");
  auto at = out.find("# ");
  return at == std::string::npos ? 0 : std::strtoul(out.c_str() + at + 2, nullptr, 16);
}

// Records which callbacks ran and whether they ran on the UI thread.
struct Calls {
  // Guards both maps, as callbacks write from other threads while the test reads.
  std::mutex mu;
  std::map<std::string, int> count;
  // Sticky: one call on the UI thread keeps the entry true whatever later calls do.
  std::map<std::string, bool> onUiThread;

  std::function<void()> record(UI& ui, std::string name) {
    // Keeps pointers to this object and to the UI, so both must outlive the last callback.
    return [this, &ui, name] {
      std::lock_guard lock(mu);
      ++count[name];
      onUiThread[name] = onUiThread[name] || ui.onUiThread();
    };
  }
  int of(const std::string& name) {
    std::lock_guard lock(mu);
    // A name that has not been recorded gets a new entry of 0, so asking about a callback that did
    // not run is fine.
    return count[name];
  }
  bool ranOnUi(const std::string& name) {
    std::lock_guard lock(mu);
    return onUiThread[name];
  }
};

// onReady is left out because runWindow wraps that one to start its worker.
void bindAll(UI& ui, Calls& calls) {
  UiCallbacks& cb = ui.callbacks;
  cb.onStart = calls.record(ui, "onStart");
  cb.onAllow = calls.record(ui, "onAllow");
  cb.onDecline = calls.record(ui, "onDecline");
  cb.onEnd = calls.record(ui, "onEnd");
  cb.onInstall = calls.record(ui, "onInstall");
  cb.onUninstall = calls.record(ui, "onUninstall");
  cb.onHostEnd = calls.record(ui, "onHostEnd");
  cb.onCodeRequested = calls.record(ui, "onCodeRequested");
  cb.onClose = calls.record(ui, "onClose");
}

// Runs the window on this thread and `body` on a worker once the window is ready; the window is
// destroyed when `body` returns. Returns what RunUI returned.
Error runWindow(UI& ui, const std::function<void()>& body) {
  // The worker starts from onReady, so the body can count on a window being there. An ASSERT that
  // fails in the body leaves only the body; Destroy still follows and RunUI can return.
  std::thread worker;
  // A test's own onReady is kept and run before the worker starts, so the body sees its effects.
  auto ready = ui.callbacks.onReady;
  ui.callbacks.onReady = [&] {
    if (ready) ready();
    worker = std::thread([&] {
      body();
      ui.Destroy();
    });
  };
  Error err = ui.RunUI();
  // Not joinable when onReady did not run, for instance because RunUI failed early; joining then
  // would throw.
  if (worker.joinable()) worker.join();
  return err;
}

// The X id is what xdotool, xprop and xwininfo need to find the window from outside. 0 when there
// is no main window.
unsigned long mainXid(UI& ui) {
  return onUi(ui, [] {
    GtkWindow* w = mainWindow();
    return w ? xidOf(GTK_WIDGET(w)) : 0UL;
  });
}

// The window is mapped and the window manager has given it the focus.
void waitActive(UI& ui, unsigned long xid) {
  // Both views are needed: the window manager may name the window active before GTK has handled
  // its focus event, and keys sent in between could be missed. A timeout is only recorded, so the
  // test goes on.
  EXPECT_TRUE(eventually([&] { return activeWindow() == xid; })) << "window never became active";
  EXPECT_TRUE(eventually([&] {
    return onUi(ui, [] {
      GtkWindow* w = mainWindow();
      return w && gtk_window_has_toplevel_focus(w);
    });
  }));
}

// Checks the window from outside, through what the X server and the window manager say of it, and
// not through GTK's own idea of it.
TEST(GtkWindow, AppearsWithTitleClassSizeAndKeptAbove) {
  auto ui = makeGtkUI({});
  // ASSERT_FALSE passes when the returned Error tests false, which is how a run without an error
  // ends.
  ASSERT_FALSE(runWindow(*ui, [&] {
    unsigned long xid = mainXid(*ui);
    ASSERT_NE(xid, 0UL);
    waitActive(*ui, xid);
    std::string id = std::to_string(xid);
    EXPECT_EQ(shell("xdotool getwindowname " + id), "Ostrane Velloq\n");
    std::string classes = shell("xdotool search --class '^OstraneVelloq$'");
    EXPECT_NE(classes.find(id), std::string::npos) << classes;

    const char* env = std::getenv("OV_TEST_DPI");
    // Without OV_TEST_DPI the test expects the sizes for 96 dpi; the variable has to match the
    // resolution of the X server in use.
    double scale = scaleForDpi(env ? std::atof(env) : 96);
    std::string info = shell("xwininfo -id " + id);
    // The line end is part of the match, so that an expected 30 does not pass for 300.
    EXPECT_NE(info.find("Width: " + std::to_string(scaled(kClientWidth, scale)) + "\n"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("Height: " + std::to_string(scaled(kClientHeight, scale)) + "\n"),
              std::string::npos)
        << info;

    std::string props = shell("xprop -id " + id + " _NET_WM_STATE WM_NORMAL_HINTS WM_CLASS");
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    // Not resizable: the smallest and the largest size are the same.
    std::string w = std::to_string(scaled(kClientWidth, scale));
    std::string h = std::to_string(scaled(kClientHeight, scale));
    EXPECT_NE(props.find("minimum size: " + w + " by " + h), std::string::npos) << props;
    EXPECT_NE(props.find("maximum size: " + w + " by " + h), std::string::npos) << props;
    EXPECT_NE(props.find("\"OstraneVelloq\""), std::string::npos) << props;
    // Our icon, in the sizes that fit the property (GDK leaves out the largest).
    std::string icon =
        shell("xprop -id " + id + " _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)'");
    for (const char* size : {"16 x 16", "24 x 24", "32 x 32", "48 x 48", "64 x 64"})
      EXPECT_NE(icon.find(std::string("Icon (") + size + ")"), std::string::npos) << icon;

    // Centred on the screen (the frame adds a little).
    std::string screen = shell("xdpyinfo | grep dimensions");
    int sw = 0, sh = 0;
    // The leading blank in the format skips the indentation: "  dimensions:    1280x800 pixels"
    // gives 1280 and 800.
    ASSERT_EQ(std::sscanf(screen.c_str(), " dimensions: %dx%d", &sw, &sh), 2) << screen;
    int x = 0, y = 0;
    auto ax = info.find("Absolute upper-left X:");
    auto ay = info.find("Absolute upper-left Y:");
    ASSERT_NE(ax, std::string::npos);
    std::sscanf(info.c_str() + ax, "Absolute upper-left X: %d", &x);
    std::sscanf(info.c_str() + ay, "Absolute upper-left Y: %d", &y);
    // The corner is that of our client area, inside the frame, hence the 40 pixels of slack. A 400
    // wide window on a 1000 wide screen should be at 300, and 260 to 340 passes.
    EXPECT_NEAR(x, (sw - scaled(kClientWidth, scale)) / 2, 40);
    EXPECT_NEAR(y, (sh - scaled(kClientHeight, scale)) / 2, 40);
  }));
}

// Every control where the layout puts it, with its text, font and first state.
TEST(GtkWindow, ControlsFollowTheLayout) {
  auto ui = makeGtkUI({});
  const char* env = std::getenv("OV_TEST_DPI");
  double scale = scaleForDpi(env ? std::atof(env) : 96);
  ASSERT_FALSE(runWindow(*ui, [&] {
    waitActive(*ui, mainXid(*ui));
    for (const ControlSpec& ctl : kControls) {
      SCOPED_TRACE(std::string(ctl.name));
      // All GTK reads happen in one step on the UI thread and come back as plain values, so the
      // expectations can run on the worker.
      struct Seen {
        bool found = false;
        GtkAllocation at{};
        bool sensitive = false;
        int fontPx = 0;
        bool bold = false;
      };
      Seen seen = onUi(*ui, [&ctl] {
        Seen s;
        GtkWidget* w = control(ctl.control);
        if (!w) return s;
        s.found = true;
        gtk_widget_get_allocation(w, &s.at);
        s.sensitive = gtk_widget_get_sensitive(w);
        // Buttons and check boxes keep their text in a child label, which may have a font of its
        // own. A widget without a child is asked itself.
        GtkWidget* textWidget =
            GTK_IS_BIN(w) && gtk_bin_get_child(GTK_BIN(w)) ? gtk_bin_get_child(GTK_BIN(w)) : w;
        PangoContext* context = gtk_widget_get_pango_context(textWidget);
        const PangoFontDescription* font = pango_context_get_font_description(context);
        // Pango counts in units of 1/1024: 9216 is a size of 9. In points at 96 dpi that is 9 * 96
        // / 72 = 12 pixels; an absolute size is in pixels already and skips that step.
        double size = double(pango_font_description_get_size(font)) / PANGO_SCALE;
        // Sizes come in points at the screen's resolution unless given in pixels.
        if (!pango_font_description_get_size_is_absolute(font))
          size = size * pango_cairo_context_get_resolution(context) / 72.0;
        // Rounded to the nearest pixel: 10 points at 96 dpi is 13.33 and counts as 13.
        s.fontPx = static_cast<int>(std::lround(size));
        s.bold = pango_font_description_get_weight(font) >= PANGO_WEIGHT_BOLD;
        return s;
      });
      ASSERT_TRUE(seen.found);
      EXPECT_EQ(seen.at.x, scaled(ctl.x, scale));
      EXPECT_EQ(seen.at.y, scaled(ctl.y, scale));
      EXPECT_EQ(seen.at.width, scaled(ctl.width, scale));
      EXPECT_EQ(seen.at.height, scaled(ctl.height, scale));
      EXPECT_EQ(seen.sensitive, ctl.enabled);
      // A separator shows no text, so there is neither a font nor a text to compare.
      if (ctl.kind != ControlKind::kSeparator) {
        EXPECT_EQ(seen.fontPx, fontPixels(ctl.points, scale));
        EXPECT_EQ(seen.bold, ctl.bold);
        EXPECT_EQ(ui->Text(ctl.control), ctl.text);
      }
    }
    EXPECT_EQ(focusName(*ui), "btnStart");
  }));
}

// The picture for people to look at: the whole window at the screen's resolution.
TEST(GtkWindow, ScreenshotIsSaved) {
  auto ui = makeGtkUI({});
  const char* env = std::getenv("OV_TEST_DPI");
  // Goes into the file names, so runs at different resolutions do not overwrite each other's
  // pictures.
  std::string dpi = env ? env : "96";
  std::filesystem::path dir = OV_ARTIFACTS_DIR;
  std::filesystem::create_directories(dir);
  std::filesystem::path png = dir / ("main-window-" + dpi + "dpi.png");
  std::filesystem::path filled = dir / ("main-window-" + dpi + "dpi-in-use.png");
  // Old pictures go first; otherwise the checks below could pass on files left by an earlier run.
  std::filesystem::remove(png);
  std::filesystem::remove(filled);
  ASSERT_FALSE(runWindow(*ui, [&] {
    unsigned long xid = mainXid(*ui);
    waitActive(*ui, xid);
    // The frame window of the window manager holds the title bar too.
    std::string frame = shell("xwininfo -id " + std::to_string(xid) +
                              " -tree | grep 'Parent window id' | awk '{print $4}'");
    // The id comes with the line end of the shell's output, which would split the import command
    // in two.
    while (!frame.empty() && frame.back() == '\n')
      frame.pop_back();
    ASSERT_FALSE(frame.empty());
    shell("import -window " + frame + " " + png.string());
    // The shell helper hides a failed import, so the file itself is the proof that it worked.
    ASSERT_TRUE(std::filesystem::exists(png)) << png;
    std::string colours = shell("identify -format '%k' " + png.string());
    // '%k' prints the number of different colours, and a blank picture has very few. No output
    // from identify reads as 0 and fails as well.
    EXPECT_GT(std::atoi(colours.c_str()), 20) << "the picture looks blank";

    // The same window with the longest texts it shows in use.
    onUi(*ui, [&] {
      // These setters are called inside a posted step, as in the other tests; the calls that the
      // tests make straight from the worker are ones like Text, Post and Destroy.
      ui->setWindowText(Control::kCode, "Approval required");
      ui->setWindowText(Control::kStatus,
                        "Could not reach the support server. Check your internet connection and "
                        "try again.\r\n(dial tcp: lookup support.example.com: no such host)");
      ui->setWindowText(Control::kRequest,
                        "Signed-in account: technician@example.com\r\nAllow this technician to "
                        "see your screen and control your keyboard and mouse?");
      ui->setWindowText(Control::kHostInfo,
                        "Not installed. Install lets your technician connect at any time with an "
                        "ID and password, also after a restart.");
      ui->setWindowText(Control::kHostPassword, "k3Jd9sQa");
      ui->setWindowText(Control::kBtnInstall, "Save password");
      ui->setEnabled(Control::kBtnAllow, true);
      ui->setEnabled(Control::kBtnDecline, true);
      return true;
    });
    shell("import -window " + frame + " " + filled.string());
    EXPECT_TRUE(std::filesystem::exists(filled)) << filled;
  }));
  std::printf("screenshots: %s %s\n", png.c_str(), filled.c_str());
}

TEST(GtkWindow, ClickingGetSupportCodeRunsOnStartOffTheUiThread) {
  auto ui = makeGtkUI({});
  Calls calls;
  bindAll(*ui, calls);
  ASSERT_FALSE(runWindow(*ui, [&] {
    unsigned long xid = mainXid(*ui);
    waitActive(*ui, xid);
    const ControlSpec& start = controlSpec(Control::kBtnStart);
    const ControlSpec& allow = controlSpec(Control::kBtnAllow);
    // Clicks the middle of the control's layout rectangle, relative to our window: x 20 and width
    // 100 give 70. Real pointer input goes through the X server, so a disabled button is tested as
    // a user meets it.
    auto clickAt = [&](const ControlSpec& s) {
      shell("xdotool mousemove --window " + std::to_string(xid) + " " +
            std::to_string(s.x + s.width / 2) + " " + std::to_string(s.y + s.height / 2) +
            " click 1");
    };
    // A disabled button does nothing.
    clickAt(allow);
    // Sent after the click on the disabled button. Input arrives in order, so once onStart has run
    // the UI thread has already dealt with the first click, and the zero for onAllow is not just
    // an early look.
    clickAt(start);
    EXPECT_TRUE(eventually([&] { return calls.of("onStart") == 1; }));
    EXPECT_FALSE(calls.ranOnUi("onStart"));
    EXPECT_EQ(calls.of("onAllow"), 0);
    // Once enabled, the same click reaches its callback.
    onUi(*ui, [&] {
      ui->setEnabled(Control::kBtnAllow, true);
      return true;
    });
    clickAt(allow);
    EXPECT_TRUE(eventually([&] { return calls.of("onAllow") == 1; }));
    EXPECT_FALSE(calls.ranOnUi("onAllow"));
  }));
}

// A button's callback may block; the window keeps running posted steps meanwhile.
TEST(GtkWindow, BlockingCallbackLeavesTheUiThreadFree) {
  auto ui = makeGtkUI({});
  Signal release;
  std::atomic<bool> entered{false};
  // Blocks the thread it runs on until the body raises the signal. On the UI thread it would stop
  // the loop, and the posted steps below would time out.
  ui->callbacks.onInstall = [&] {
    entered = true;
    release.wait();
  };
  ASSERT_FALSE(runWindow(*ui, [&] {
    onUi(*ui, [] {
      gtk_button_clicked(GTK_BUTTON(control(Control::kBtnInstall)));
      return true;
    });
    EXPECT_TRUE(eventually([&] { return entered.load(); }));
    EXPECT_EQ(ui->Text(Control::kBtnInstall), "Install");  // a posted step still runs
    // Needed for the callback to return; without it its thread would wait for good.
    release.raise();
  }));
}

TEST(GtkWindow, ButtonsReachTheirCallbacks) {
  auto ui = makeGtkUI({});
  Calls calls;
  bindAll(*ui, calls);
  const std::vector<std::pair<Control, std::string>> buttons = {
      {Control::kBtnStart, "onStart"},     {Control::kBtnAllow, "onAllow"},
      {Control::kBtnDecline, "onDecline"}, {Control::kBtnEnd, "onEnd"},
      {Control::kBtnInstall, "onInstall"}, {Control::kBtnUninstall, "onUninstall"},
      {Control::kBtnHostEnd, "onHostEnd"}};
  ASSERT_FALSE(runWindow(*ui, [&] {
    for (const auto& entry : buttons) {
      // Named copies: clang 14 cannot capture structured bindings.
      const Control c = entry.first;
      const std::string& name = entry.second;
      onUi(*ui, [c] {
        GtkWidget* w = control(c);
        gtk_widget_set_sensitive(w, TRUE);
        gtk_button_clicked(GTK_BUTTON(w));
        return true;
      });
      EXPECT_TRUE(eventually([&] { return calls.of(name) == 1; })) << name;
      EXPECT_FALSE(calls.ranOnUi(name)) << name;
    }
  }));
}

TEST(GtkWindow, TabFollowsTheLayoutAndSkipsDisabledControls) {
  auto ui = makeGtkUI({});
  ASSERT_FALSE(runWindow(*ui, [&] {
    waitActive(*ui, mainXid(*ui));
    // A key travels through the X server and the window manager, so the new focus is polled for.
    // The old focus is noted only for the message.
    auto press = [&](const char* key, const std::string& expected) {
      std::string before = focusName(*ui);
      shell(std::string("xdotool key ") + key);
      EXPECT_TRUE(eventually([&] { return focusName(*ui) == expected; }))
          << key << " from " << before << " gave " << focusName(*ui) << ", not " << expected;
    };
    ASSERT_EQ(focusName(*ui), "btnStart");
    // Five presses go round the whole ring: the last one wraps from btnInstall back to btnStart.
    // btnAllow, btnDecline and the other disabled buttons are passed over.
    for (const char* next : {"chkClipboard", "chkFiles", "hostPassword", "btnInstall", "btnStart"})
      press("Tab", next);
    press("shift+Tab", "btnInstall");
    press("shift+Tab", "hostPassword");
    // Enabled controls join the order where the layout has them.
    onUi(*ui, [&] {
      ui->setEnabled(Control::kBtnAllow, true);
      ui->setEnabled(Control::kBtnEnd, true);
      // Puts the focus just before the newly enabled buttons, so that the next Tab must reach
      // btnAllow and not hostPassword as it did before.
      gtk_widget_grab_focus(control(Control::kChkFiles));
      return true;
    });
    press("Tab", "btnAllow");
    press("Tab", "btnEnd");
  }));
}

TEST(GtkWindow, SpaceAndEnterActivateTheFocusedControl) {
  auto ui = makeGtkUI({});
  Calls calls;
  bindAll(*ui, calls);
  ASSERT_FALSE(runWindow(*ui, [&] {
    waitActive(*ui, mainXid(*ui));
    ASSERT_EQ(focusName(*ui), "btnStart");
    shell("xdotool key space");
    EXPECT_TRUE(eventually([&] { return calls.of("onStart") == 1; }));
    shell("xdotool key Return");
    // The count must go from 1 to 2: Return activates the button again.
    EXPECT_TRUE(eventually([&] { return calls.of("onStart") == 2; }));
    shell("xdotool key Tab");
    ASSERT_TRUE(eventually([&] { return focusName(*ui) == "chkClipboard"; }));
    shell("xdotool key space");
    EXPECT_TRUE(
        eventually([&] { return onUi(*ui, [&] { return ui->Checked(Control::kChkClipboard); }); }));
    EXPECT_FALSE(calls.ranOnUi("onStart"));
  }));
}

TEST(GtkWindow, TitleBarCloseOnlyStartsOnClose) {
  auto ui = makeGtkUI({});
  Calls calls;
  bindAll(*ui, calls);
  ASSERT_FALSE(runWindow(*ui, [&] {
    unsigned long xid = mainXid(*ui);
    // The request comes from outside, as a window manager's would. With onClose bound it must
    // leave the decision to that callback.
    ASSERT_TRUE(sendClose(xid));
    EXPECT_TRUE(eventually([&] { return calls.of("onClose") == 1; }));
    EXPECT_FALSE(calls.ranOnUi("onClose"));
    // The window is still there and its loop still runs.
    EXPECT_EQ(mainXid(*ui), xid);
    EXPECT_EQ(ui->Text(Control::kTitle), "Get help from your technician");
  }));
}

TEST(GtkWindow, TitleBarCloseWithoutOnCloseDestroysTheWindow) {
  auto ui = makeGtkUI({});
  std::atomic<bool> ended{false};
  std::thread worker;
  // runWindow is not used here because it would call Destroy itself and hide whether the close
  // alone ends the loop. onReady runs on the UI thread, so mainWindow may be called directly.
  ui->callbacks.onReady = [&] {
    unsigned long xid = xidOf(GTK_WIDGET(mainWindow()));
    worker = std::thread([xid] { sendClose(xid); });
  };
  // RunUI returns by itself once the window is gone.
  EXPECT_FALSE(ui->RunUI());
  ended = true;
  worker.join();
  // After the end a text reads as empty instead of waiting for a loop that no longer runs.
  EXPECT_EQ(ui->Text(Control::kTitle), "");
  // Posting stays allowed after the end, but the step has to be dropped; running it fails the
  // test.
  ui->Post([] { ADD_FAILURE() << "a step posted after the end ran"; });
}

TEST(GtkWindow, PostFromTenThreadsRunsEveryStepOnceInOrderOnTheUiThread) {
  auto ui = makeGtkUI({});
  constexpr int kThreads = 10;
  constexpr int kSteps = 200;
  // Filled by steps and read after RunUI has returned on this same thread, so no lock is needed.
  // Its size is fixed up front, so the inner vectors stay where they are.
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the UI thread
  std::atomic<int> offThread{0};
  ASSERT_FALSE(runWindow(*ui, [&] {
    // Holds every poster back until all are created, so that their steps mix instead of coming in
    // one thread after another.
    Signal go;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied, since the loop changes it while the threads run.
      posters.emplace_back([&, t] {
        go.wait();
        for (int i = 0; i < kSteps; ++i) {
          ui->Post([&, t, i] {
            if (!ui->onUiThread()) ++offThread;
            seen[t].push_back(i);
          });
        }
      });
    }
    go.raise();
    // Joining first matters: the empty step below is then queued behind all 10 * 200 = 2000 steps,
    // and its return shows that they have run.
    for (auto& p : posters)
      p.join();
    onUi(*ui, [] { return true; });  // after every step posted above
  }));
  EXPECT_EQ(offThread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    // The size catches lost and repeated steps, the loop below a wrong order. Order is checked
    // within each thread only; between threads none is promised.
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kSteps)) << "thread " << t;
    for (int i = 0; i < kSteps; ++i)
      ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(GtkWindow, StepsPostedBeforeTheEndRunAndLaterOnesNever) {
  auto ui = makeGtkUI({});
  std::vector<std::string> order;
  // Posted before RunUI, so the step has to be kept until the loop starts.
  ui->Post([&] { order.push_back("before start"); });
  ASSERT_FALSE(runWindow(*ui, [&] {
    ui->Post([&] { order.push_back("first"); });
    // The end does not come at this very call: the step posted right after it is still expected to
    // run. runWindow calls Destroy a second time once the body returns.
    ui->Destroy();
    ui->Post([&] { order.push_back("queued before the end"); });
    // The title has a text as long as the window lives, so an empty answer tells that the end has
    // come. Only then is the next step surely a late one.
    EXPECT_TRUE(eventually([&] { return ui->Text(Control::kTitle).empty(); }));
    ui->Post([&] { order.push_back("after the end"); });
    EXPECT_EQ(ui->Text(Control::kStatus), "");
    // A box asked for after the end answers kIdNone at once instead of blocking the worker.
    EXPECT_EQ(ui->messageBox(BoxOwner::kNone, "late", "Ostrane Velloq", mb::kOk), kIdNone);
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"before start", "first", "queued before the end"}));
}

TEST(GtkWindow, ControlTextsFollowTheDisplayRules) {
  auto ui = makeGtkUI({});
  struct Case {
    Control control;
    std::string set;
    std::string shown;
  };
  // Valid UTF-8 and line breaks come back unchanged. A byte that is no valid UTF-8, such as a lone
  // C3 or FF, turns into the replacement character EF BF BD, with the text around it kept. The
  // code with a zero byte in it is shown as a single "?"; its length of 4 is given because a plain
  // C string would end after "12".
  const std::vector<Case> cases = {
      {Control::kStatus, "Getting a temporary code\xE2\x80\xA6",
       "Getting a temporary code\xE2\x80\xA6"},
      {Control::kRequest,
       "Signed-in account: a\xC3"
       "\r\nAllow?",
       "Signed-in account: a\xEF\xBF\xBD\r\nAllow?"},
      {Control::kCode, std::string("12\0003", 4), "?"},
      {Control::kBtnInstall, "Save password", "Save password"},
      {Control::kChkFiles, "Files", "Files"},
      {Control::kHostPassword, "pa\xFFss", "pa\xEF\xBF\xBDss"},
  };
  ASSERT_FALSE(runWindow(*ui, [&] {
    for (const Case& c : cases) {
      // Text answers from a step queued behind this one, so it sees the new text, and the
      // reference to c is used before the loop moves on.
      ui->Post([&] { ui->setWindowText(c.control, c.set); });
      EXPECT_EQ(ui->Text(c.control), c.shown) << controlSpec(c.control).name;
    }
  }));
}

TEST(GtkWindow, PermissionsAndCheckBoxes) {
  auto ui = makeGtkUI({});
  ASSERT_FALSE(runWindow(*ui, [&] {
    // In the order clipboard mark, clipboard enabled, files mark, files enabled. The comparison
    // lets one check cover all four.
    struct State {
      bool clipChecked, clipEnabled, filesChecked, filesEnabled;
      bool operator==(const State&) const = default;
    };
    auto state = [&] {
      // One step reads all four values, so they belong to the same moment.
      return onUi(*ui, [&] {
        return State{ui->Checked(Control::kChkClipboard),
                     gtk_widget_get_sensitive(control(Control::kChkClipboard)) == TRUE,
                     ui->Checked(Control::kChkFiles),
                     gtk_widget_get_sensitive(control(Control::kChkFiles)) == TRUE};
      });
    };
    // Wraps a function without a result, as onUi needs one to return.
    auto step = [&](std::function<void()> fn) {
      onUi(*ui, [&] {
        fn();
        return true;
      });
    };
    EXPECT_EQ(state(), (State{false, true, false, true}));
    step([&] {
      ui->SetChecked(Control::kChkClipboard, true);
      ui->SetChecked(Control::kChkFiles, true);
    });
    EXPECT_EQ(state(), (State{true, true, true, true}));
    step([&] { ui->Permissions(false); });  // disabled, marks kept
    EXPECT_EQ(state(), (State{true, false, true, false}));
    step([&] { ui->Permissions(true); });  // cleared and enabled
    EXPECT_EQ(state(), (State{false, true, false, true}));
  }));
}

struct BoxCase {
  // Also becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  unsigned flags;
  BoxOwner owner;
  // How the box is answered: a response id, or 0 for the title bar's close.
  std::vector<int> actions;
  int expected;
  // In the order buttonLabels reports them, which says nothing of their place on the screen. The
  // underscores mark the mnemonic keys.
  std::vector<std::string> buttons;
};

// GoogleTest finds this by the argument's type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const BoxCase& c, std::ostream* os) {
  *os << c.name;
}

class MessageBoxFromWorker : public ::testing::TestWithParam<BoxCase> {};

// The box's buttons, in the order OK, Yes, No, Retry, Cancel.
std::vector<std::string> buttonLabels(GtkWidget* dialog) {
  std::vector<std::string> labels;
  // A button that the box does not have gives null and is left out, so the result shows exactly
  // which of the five are there.
  for (int id : {kIdOk, kIdYes, kIdNo, kIdRetry, kIdCancel}) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), id);
    if (b && GTK_IS_BUTTON(b)) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
  }
  return labels;
}

TEST_P(MessageBoxFromWorker, IsBuiltOnTheUiThreadAndAnswered) {
  const BoxCase& c = GetParam();
  auto ui = makeGtkUI({});
  ASSERT_FALSE(runWindow(*ui, [&] {
    std::atomic<int> answer{-1};
    // messageBox blocks its caller until the box is answered, so it gets a thread of its own and
    // the body stays free to look at the box and answer it.
    std::thread asker([&] {
      answer = ui->messageBox(c.owner, "Keep Ostrane running?\r\n\r\nYes: minimize the window.",
                              "Ostrane Velloq", c.flags);
    });
    GtkWidget* dialog = nullptr;
    // The predicate also stores the box it found. The pointer is only compared on this thread;
    // what it points to is touched in steps on the UI thread.
    ASSERT_TRUE(eventually([&] { return (dialog = onUi(*ui, openDialog)) != nullptr; }));
    struct Seen {
      std::string title, text;
      bool transientForMain = false;
      std::vector<std::string> buttons;
    };
    Seen seen = onUi(*ui, [dialog] {
      Seen s;
      s.title = gtk_window_get_title(GTK_WINDOW(dialog));
      gchar* text = nullptr;
      // g_object_get hands back a copy of the text, which we free.
      g_object_get(dialog, "text", &text, nullptr);
      s.text = text ? text : "";
      g_free(text);
      s.transientForMain = gtk_window_get_transient_for(GTK_WINDOW(dialog)) == mainWindow();
      s.buttons = buttonLabels(dialog);
      return s;
    });
    EXPECT_EQ(seen.title, "Ostrane Velloq");
    EXPECT_EQ(seen.text, "Keep Ostrane running?\r\n\r\nYes: minimize the window.");
    EXPECT_EQ(seen.transientForMain, c.owner == BoxOwner::kMainWindow);
    EXPECT_EQ(seen.buttons, c.buttons);
    for (int action : c.actions) {
      onUi(*ui, [&] {
        // An earlier action may have closed and destroyed the box, so its address is compared
        // before anything is done with it.
        if (openDialog() != dialog) return false;
        if (action == 0)
          gtk_window_close(GTK_WINDOW(dialog));
        else
          gtk_dialog_response(GTK_DIALOG(dialog), action);
        return true;
      });
    }
    // Returns only once the box has been answered; the answer is final from here on.
    asker.join();
    EXPECT_EQ(answer.load(), c.expected);
    EXPECT_EQ(onUi(*ui, openDialog), nullptr);
  }));
}

// Closing counts as OK where OK is the only button and as Cancel where there is a Cancel. In
// yesno_close_ignored the close must leave the box open so that the No after it gives the answer;
// had the close answered, the No would be skipped and kIdNo would not come back.
const BoxCase kBoxCases[] = {
    {"ok", mb::kIconWarning | mb::kTopmost, BoxOwner::kMainWindow, {kIdOk}, kIdOk, {"_OK"}},
    {"ok_closed", mb::kIconWarning, BoxOwner::kNone, {0}, kIdOk, {"_OK"}},
    {"yes", 0x40043, BoxOwner::kMainWindow, {kIdYes}, kIdYes, {"_Yes", "_No", "_Cancel"}},
    {"no", 0x40043, BoxOwner::kMainWindow, {kIdNo}, kIdNo, {"_Yes", "_No", "_Cancel"}},
    {"cancel_closed", 0x40043, BoxOwner::kMainWindow, {0}, kIdCancel, {"_Yes", "_No", "_Cancel"}},
    // Yes/No has no way out but an answer: closing leaves it open.
    {"yesno_close_ignored", 0x40034, BoxOwner::kMainWindow, {0, kIdNo}, kIdNo, {"_Yes", "_No"}},
    {"okcancel", mb::kOkCancel, BoxOwner::kNone, {kIdCancel}, kIdCancel, {"_OK", "_Cancel"}},
};

INSTANTIATE_TEST_SUITE_P(GtkWindow, MessageBoxFromWorker, ::testing::ValuesIn(kBoxCases),
                         [](const ::testing::TestParamInfo<BoxCase>& info) {
                           return info.param.name;
                         });

// The same box answered from the keyboard through the X server.
TEST(GtkWindow, MessageBoxAnsweredFromTheKeyboard) {
  auto ui = makeGtkUI({});
  ASSERT_FALSE(runWindow(*ui, [&] {
    // Both rounds use the same window: Escape gives Cancel, and Return gives Yes, so Yes is the
    // button that Return activates.
    for (auto [key, expected] : {std::pair{"Escape", kIdCancel}, std::pair{"Return", kIdYes}}) {
      std::atomic<int> answer{-1};
      std::thread asker([&] {
        answer = ui->messageBox(BoxOwner::kMainWindow, "Keep running?", "Ostrane Velloq", 0x40043);
      });
      unsigned long xid = 0;
      // Keys go to whichever window has the focus, so the box must be active first; a key sent too
      // early would reach the main window.
      ASSERT_TRUE(eventually([&] {
        xid = onUi(*ui, [] { return xidOf(openDialog()); });
        return xid != 0 && activeWindow() == xid;
      }));
      shell(std::string("xdotool key ") + key);
      asker.join();
      EXPECT_EQ(answer.load(), expected) << key;
    }
  }));
}

TEST(GtkWindow, OpenBoxAnswersNoneWhenTheWindowGoes) {
  auto ui = makeGtkUI({});
  std::atomic<int> owned{-1};
  std::atomic<int> unowned{-1};
  // Declared out here because both calls return only when the window goes, which is after the body
  // has returned. They are joined once runWindow is done.
  std::thread a, b;
  ASSERT_FALSE(runWindow(*ui, [&] {
    a = std::thread([&] { owned = ui->messageBox(BoxOwner::kMainWindow, "a", "c", mb::kYesNo); });
    b = std::thread([&] { unowned = ui->messageBox(BoxOwner::kNone, "b", "c", mb::kYesNo); });
    // Both boxes must be open before the body ends; one asked for later would test a box after the
    // end instead of an open one.
    EXPECT_TRUE(eventually([&] {
      return onUi(*ui, [] {
        int n = 0;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          n += GTK_IS_MESSAGE_DIALOG(l->data) ? 1 : 0;
        g_list_free(all);
        return n == 2;
      });
    }));
  }));
  a.join();
  b.join();
  EXPECT_EQ(owned.load(), kIdNone);
  EXPECT_EQ(unowned.load(), kIdNone);
}

// On the UI thread a box runs in a loop of its own; posted steps go on running meanwhile.
TEST(GtkWindow, MessageBoxOnTheUiThreadKeepsStepsRunning) {
  auto ui = makeGtkUI({});
  ASSERT_FALSE(runWindow(*ui, [&] {
    std::atomic<int> answer{-1};
    // The step stays inside messageBox until the box is answered. The onUi calls below can only
    // finish because the box's own loop goes on running posted steps.
    ui->Post([&] { answer = ui->messageBox(BoxOwner::kMainWindow, "t", "c", mb::kOkCancel); });
    ASSERT_TRUE(eventually([&] { return onUi(*ui, openDialog) != nullptr; }));
    EXPECT_EQ(ui->Text(Control::kBtnStart), "Get support code");
    onUi(*ui, [] {
      gtk_dialog_response(GTK_DIALOG(openDialog()), kIdOk);
      return true;
    });
    // Also keeps the body alive until the step has written to answer, which is a local of the
    // body.
    EXPECT_TRUE(eventually([&] { return answer.load() == kIdOk; }));
  }));
}

TEST(GtkWindow, BackgroundStartIsMinimisedWithoutFocus) {
  auto ui = makeGtkUI({.background = true});
  Calls calls;
  bindAll(*ui, calls);
  std::atomic<int> ready{0};
  // Adds 1 on the UI thread and 100 elsewhere, so a total of exactly 1 means one call, on the
  // right thread. Two calls there would give 2.
  ui->callbacks.onReady = [&] { ready += ui->onUiThread() ? 1 : 100; };
  ASSERT_FALSE(runWindow(*ui, [&] {
    EXPECT_EQ(ready.load(), 1);
    unsigned long xid = mainXid(*ui);
    ASSERT_NE(xid, 0UL);
    // The window manager sets the state some time after the window appears, so it is polled for.
    EXPECT_TRUE(eventually([&] { return wmState(xid).find("Iconic") != std::string::npos; }))
        << wmState(xid);
    EXPECT_NE(activeWindow(), xid);
    EXPECT_EQ(ui->Text(Control::kBtnStart), "Get support code");

    // A second instance's request brings it back and asks for a code.
    ui->RequestCode();
    // Three effects are waited for in turn: the window is restored, it becomes active, and the
    // callback runs, off the UI thread like those of the buttons.
    EXPECT_TRUE(eventually([&] { return wmState(xid).find("Normal") != std::string::npos; }))
        << wmState(xid);
    EXPECT_TRUE(eventually([&] { return activeWindow() == xid; }));
    EXPECT_TRUE(eventually([&] { return calls.of("onCodeRequested") == 1; }));
    EXPECT_FALSE(calls.ranOnUi("onCodeRequested"));
  }));
}

TEST(GtkWindow, MinimizeAndAttention) {
  auto ui = makeGtkUI({});
  ASSERT_FALSE(runWindow(*ui, [&] {
    unsigned long xid = mainXid(*ui);
    waitActive(*ui, xid);
    ui->Post([&] { ui->Minimize(); });
    // The minimised state has to be seen first; otherwise the check for "Normal" below could pass
    // on the state from before Minimize.
    EXPECT_TRUE(eventually([&] { return wmState(xid).find("Iconic") != std::string::npos; }));
    ui->Post([&] { ui->Attention(); });
    EXPECT_TRUE(eventually([&] { return wmState(xid).find("Normal") != std::string::npos; }));
    // Attention has to give the window the focus as well as restore it.
    EXPECT_TRUE(eventually([&] { return activeWindow() == xid; }));
  }));
}

}  // namespace
}  // namespace ov
