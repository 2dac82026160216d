// ClipboardSync on the real X11 clipboard under Xvfb, with xclip as the desktop's other program.

#include <gtest/gtest.h>

// After gtest: Xlib defines macros such as None.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/sync.h"
#include "clipboard_harness.h"
#include "no_skips.h"
#include "platform/x11/x11_clipboard.h"

namespace ov {
namespace {

// Reads to the end of the output in blocks, keeping every byte. A command that cannot be started
// gives an empty string, which the comparisons then report.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

// The real clipboard with its looks at the change counter counted, so that the test can wait
// for the service's watcher instead of guessing how long it takes to start.
// With `told`, the watcher is also handed the real clipboard's wait for changes.
class CountedClipboard final : public Clipboard {
 public:
  explicit CountedClipboard(std::shared_ptr<Clipboard> real, bool told = false)
      : real_(std::move(real)), told_(told) {}
  bool tellsChanges() override { return told_ && real_->tellsChanges(); }
  bool waitForChange(std::uint32_t seen, Duration limit, std::stop_token stop) override {
    if (!told_) return Clipboard::waitForChange(seen, limit, stop);
    return real_->waitForChange(seen, limit, stop);
  }
  std::uint32_t sequence() override {
    const std::uint32_t seq = real_->sequence();
    std::lock_guard lock(mu_);
    polls_++;
    polled_.notify_all();
    return seq;
  }
  std::optional<std::string> readText() override { return real_->readText(); }
  Result<std::uint32_t> writeText(std::string_view text) override { return real_->writeText(text); }
  std::optional<std::vector<std::string>> readFiles() override { return real_->readFiles(); }
  Result<std::uint32_t> writeFiles(const std::vector<std::string>& paths) override {
    return real_->writeFiles(paths);
  }
  // True once the counter has been read `more` times after this call began.
  bool waitPolls(int more) {
    std::unique_lock lock(mu_);
    return waitPollsInAll(lock, polls_ + more);
  }
  // True once the counter has been read `count` times since the start.
  bool waitPollsInAll(int count) {
    std::unique_lock lock(mu_);
    return waitPollsInAll(lock, count);
  }

 private:
  bool waitPollsInAll(std::unique_lock<std::mutex>& lock, int count) {
    return polled_.wait_for(lock, std::chrono::seconds(30), [&] { return polls_ >= count; });
  }

  const std::shared_ptr<Clipboard> real_;
  const bool told_;
  std::mutex mu_;  // guards polls_
  std::condition_variable polled_;
  int polls_ = 0;
};

// The service on the real clipboard; by default it looks at the counter every 20 ms, with
// `told` it waits for XFixes' reports and looks again only after an hour.
struct X11Rig {
  explicit X11Rig(bool told = false) {
    auto c = X11Clipboard::open();
    if (c) x11 = *c;
    if (c) clipboard = std::make_shared<CountedClipboard>(*c, told);
    if (!clipboard) return;
    chan.attach(sink);
    SessionLink link;
    link.admitted = [] { return true; };
    link.clipboard = &chan;
    ClipboardTiming timing;
    timing.poll =
        told ? std::chrono::milliseconds(std::chrono::hours(1)) : std::chrono::milliseconds(20);
    sync = std::make_unique<ClipboardSync>(clipboard, link, true, false, timing);
  }
  std::shared_ptr<X11Clipboard> x11;
  std::shared_ptr<CountedClipboard> clipboard;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  Dchan chan{"clipboard"};
  std::unique_ptr<ClipboardSync> sync;
};

// The literal is split after \x9F because a hex escape would otherwise take in the following "e"
// as another digit.
const std::string kGreeting =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xF0\x9F\x98\x80";

TEST(ClipboardSyncX11, GreetingBothWaysAndPasteableAfterTheSessionStops) {
  if (!std::getenv("DISPLAY")) OV_SKIP_OR_FAIL("no DISPLAY");
  X11Rig rig;
  ASSERT_TRUE(rig.sync);
  rig.sync->Start();
  ASSERT_TRUE(rig.clipboard->waitPolls(2)) << "the watcher has taken its starting point";

  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                           "/ov-clip-sync-" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary) << kGreeting;
  ASSERT_EQ(std::system(("xclip -selection clipboard -i < " + path).c_str()), 0);
  std::remove(path.c_str());
  ASSERT_TRUE(rig.sink->waitForCount(1));
  EXPECT_EQ(testing::textsOf(rig.sink->messages()), std::vector<std::string>{kGreeting});

  json::OrderedJson r;
  r["Text"] = kGreeting + " from the viewer";
  rig.sync->Handle(wrap(msg::kClipboardText, r));
  EXPECT_EQ(capture("timeout 10 xclip -selection clipboard -o"), kGreeting + " from the viewer");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.sink->messages().size(), 1u) << "the viewer's text came back";

  rig.sync->Stop();
  rig.sync.reset();
  EXPECT_EQ(capture("timeout 10 xclip -selection clipboard -o"), kGreeting + " from the viewer")
      << "pasteable after the session's service has gone";
}

// Where the server reports new owners, the watcher sleeps until one comes: copies arrive one
// after the other although it would look on its own only once an hour.
TEST(ClipboardSyncX11, CopiesWakeTheWatcherThatOtherwiseSleeps) {
  if (!std::getenv("DISPLAY")) OV_SKIP_OR_FAIL("no DISPLAY");
  X11Rig rig(true);
  ASSERT_TRUE(rig.sync);
  rig.sync->Start();
  ASSERT_TRUE(rig.clipboard->waitPollsInAll(1)) << "the watcher has taken its starting point";
  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                           "/ov-clip-told-" + std::to_string(getpid());
  const std::vector<std::string> copies = {"first copy", kGreeting};
  for (size_t i = 0; i < copies.size(); i++) {
    std::ofstream(path, std::ios::binary) << copies[i];
    ASSERT_EQ(std::system(("xclip -selection clipboard -i < " + path).c_str()), 0);
    ASSERT_TRUE(rig.sink->waitForCount(i + 1)) << "copy " << i << " was not sent";
  }
  std::remove(path.c_str());
  EXPECT_EQ(testing::textsOf(rig.sink->messages()), copies);
  rig.sync->Stop();
}

// The server drops the clipboard's own connection mid-session: the clipboard stops, the session's
// service goes on without it (no echo, no crash) and ends cleanly.
TEST(ClipboardSyncX11, AClipboardWhoseConnectionBrokeLeavesTheServiceToEndCleanly) {
  if (!std::getenv("DISPLAY")) OV_SKIP_OR_FAIL("no DISPLAY");
  X11Rig rig;
  ASSERT_TRUE(rig.sync);
  rig.sync->Start();
  ASSERT_TRUE(rig.clipboard->waitPolls(2));
  json::OrderedJson r;
  r["Text"] = "from the viewer";
  rig.sync->Handle(wrap(msg::kClipboardText, r));

  Display* test = XOpenDisplay(nullptr);
  ASSERT_NE(test, nullptr);
  const Window owner = XGetSelectionOwner(test, XInternAtom(test, "CLIPBOARD", False));
  ASSERT_NE(owner, None) << "the viewer's text is on the clipboard, served by our window";
  XKillClient(test, owner);
  XSync(test, False);
  bool stopped = false;
  for (int i = 0; i < 1000 && !stopped; i++) {
    stopped = !rig.x11->writeText("probe");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stopped) << "the clipboard still writes after its connection was dropped";

  // The viewer's next text finds no clipboard; copies on the desktop are no longer seen.
  r["Text"] = "after the break";
  rig.sync->Handle(wrap(msg::kClipboardText, r));
  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                           "/ov-clip-broken-" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary) << "copied on the desktop";
  ASSERT_EQ(std::system(("xclip -selection clipboard -i < " + path).c_str()), 0);
  std::remove(path.c_str());
  ASSERT_TRUE(rig.clipboard->waitPolls(3));
  EXPECT_TRUE(rig.sink->messages().empty());

  Signal ended;
  std::jthread ending([&] {
    rig.sync->Stop();
    ended.raise();
  });
  EXPECT_TRUE(ended.waitFor(std::chrono::seconds(10))) << "the service's ending hung";
  ending.join();
  XCloseDisplay(test);
}

}  // namespace
}  // namespace ov
