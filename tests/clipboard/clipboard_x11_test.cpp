// ClipboardSync on the real X11 clipboard under Xvfb, with xclip as the desktop's other program.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "clipboard_harness.h"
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

struct X11Rig {
  // When no clipboard can be opened, sync stays null and the test stops at its assertion on it.
  X11Rig() {
    auto c = X11Clipboard::open();
    if (c) clipboard = *c;
    if (!clipboard) return;
    chan.attach(sink);
    SessionLink link;
    link.admitted = [] { return true; };
    link.clipboard = &chan;
    ClipboardTiming timing;
    timing.poll = std::chrono::milliseconds(20);
    sync = std::make_unique<ClipboardSync>(clipboard, link, true, false, timing);
  }
  std::shared_ptr<X11Clipboard> clipboard;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  // The link holds a plain pointer to this channel, so it is declared before sync and destroyed
  // after it.
  Dchan chan{"clipboard"};
  std::unique_ptr<ClipboardSync> sync;
};

// The literal is split after \x9F because a hex escape would otherwise take in the following "e"
// as another digit.
const std::string kGreeting =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xF0\x9F\x98\x80";

TEST(ClipboardSyncX11, GreetingBothWaysAndPasteableAfterTheSessionStops) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
  X11Rig rig;
  ASSERT_TRUE(rig.sync);
  rig.sync->Start();
  // Five polls of 20 ms, so the clipboard's old content is taken as the starting state.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                           "/ov-clip-sync-" + std::to_string(getpid());
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before xclip reads it.
  std::ofstream(path, std::ios::binary) << kGreeting;
  ASSERT_EQ(std::system(("xclip -selection clipboard -i < " + path).c_str()), 0);
  std::remove(path.c_str());
  ASSERT_TRUE(rig.sink->waitForCount(1));
  EXPECT_EQ(testing::textsOf(rig.sink->messages()), std::vector<std::string>{kGreeting});

  json::OrderedJson r;
  r["Text"] = kGreeting + " from the viewer";
  rig.sync->Handle(wrap(msg::kClipboardText, r));
  // The timeout keeps a clipboard owner that does not answer from hanging the test.
  EXPECT_EQ(capture("timeout 10 xclip -selection clipboard -o"), kGreeting + " from the viewer");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.sink->messages().size(), 1u) << "the viewer's text came back";

  // The rig still holds the clipboard object after the service is gone, and that object goes on
  // serving the text.
  rig.sync->Stop();
  rig.sync.reset();
  EXPECT_EQ(capture("timeout 10 xclip -selection clipboard -o"), kGreeting + " from the viewer")
      << "pasteable after the session's service has gone";
}

}  // namespace
}  // namespace ov
