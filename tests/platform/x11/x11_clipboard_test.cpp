// The X11 clipboard against a real X server and Debian's xclip as the other program: run under
// tests/support/with-xvfb.sh; without DISPLAY every test is skipped.

#include "platform/x11/x11_clipboard.h"

#include "no_skips.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines macros such as None.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ov {
namespace {

using namespace std::chrono_literals;

// The process id keeps test processes that run at the same time apart; within one process the same
// `name` gives the same path again.
std::string tempFile(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/ov-clip-test-" + std::to_string(getpid()) + "-" + name;
}

// Runs a shell command and returns its standard output.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  // Appending by count keeps zero bytes and bytes that are not UTF-8. The exit status is not
  // looked at, so a failed command shows only in its output.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

// xclip reads its input from a file and keeps serving it in the background.
void xclipCopy(const std::string& bytes, const std::string& target = "") {
  const std::string path = tempFile("in");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  // The quotes are needed for targets such as text/plain;charset=utf-8, whose semicolon would
  // otherwise end the shell command.
  const std::string t = target.empty() ? "" : " -t '" + target + "'";
  ASSERT_EQ(std::system(("xclip -selection clipboard" + t + " -i < " + path).c_str()), 0);
  std::remove(path.c_str());
}

std::string xclipPaste(const std::string& target = "") {
  const std::string t = target.empty() ? "" : " -t '" + target + "'";
  // The timeout ends an xclip whose owner never answers, so the test fails on the text instead of
  // hanging.
  return capture("timeout 20 xclip -selection clipboard -o" + t);
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) OV_SKIP_OR_FAIL("no DISPLAY");
    auto c = X11Clipboard::open();
    ASSERT_TRUE(c.ok()) << c.error().message();
    clip_ = *c;
  }

  // Waits until the change counter moved past `from` (another program took the clipboard).
  bool waitForChange(std::uint32_t from) {
    // 500 rounds of 10 ms give the other program about five seconds.
    for (int i = 0; i < 500; i++) {
      if (clip_->sequence() != from) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void copyWithXclip(const std::string& bytes, const std::string& target = "") {
    // The counter is read before xclip starts: read afterwards, it could already include the
    // change, and the wait would run out. Without the wait, a read could still meet the previous
    // owner.
    const std::uint32_t before = clip_->sequence();
    xclipCopy(bytes, target);
    ASSERT_TRUE(waitForChange(before));
  }

  std::shared_ptr<X11Clipboard> clip_;
};

// ü and ß exist in Latin-1, the emoji does not, so one string tests both outcomes of a conversion.
// The literal is split because a hex escape takes in every hex digit after it: the "e" would
// become part of \x9F.
const std::string kGreeting =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xF0\x9F\x98\x80";

TEST_F(X11ClipboardTest, TextTravelsBothWaysWithXclip) {
  const std::uint32_t before = clip_->sequence();
  auto seq = clip_->writeText(kGreeting);
  ASSERT_TRUE(seq.ok()) << seq.error().message();
  EXPECT_GT(*seq, before);
  EXPECT_EQ(clip_->sequence(), *seq) << "the write's own owner event is counted in its result";
  EXPECT_EQ(xclipPaste(), kGreeting);
  // STRING is Latin-1: C3 BC becomes FC, C3 9F becomes DF, and the four bytes of the emoji become
  // a single "?".
  EXPECT_EQ(xclipPaste("STRING"),
            "Gr\xFC\xDF"
            "e ?");
  EXPECT_EQ(xclipPaste(), kGreeting) << "still served after the first paste";

  copyWithXclip(kGreeting + " back");
  EXPECT_GT(clip_->sequence(), *seq);
  EXPECT_EQ(clip_->readText(), kGreeting + " back");
}

// The wait for a change ends on another program's copy as XFixes reports it, and otherwise only
// at its limit or its stop; a wait that ran to its 30 s limit would fail the copy's case.
TEST_F(X11ClipboardTest, TheWaitForAChangeEndsOnACopyItsLimitOrItsStop) {
  EXPECT_TRUE(clip_->tellsChanges());
  const std::uint32_t seen = clip_->sequence();
  EXPECT_FALSE(clip_->waitForChange(seen, 100ms, {})) << "nothing changed";

  std::jthread copier([] {
    std::this_thread::sleep_for(200ms);
    xclipCopy("a copy wakes the waiter");
  });
  EXPECT_TRUE(clip_->waitForChange(seen, 30s, {}));
  EXPECT_NE(clip_->sequence(), seen);
  copier.join();

  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(clip_->waitForChange(clip_->sequence(), 30s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the stop did not end the wait";
}

TEST_F(X11ClipboardTest, TenMebibytesBothWaysInPieces) {
  std::string big(10u << 20, 'x');
  // Every 997th byte gets a letter that depends on its position (a at 0, j at 997, s at 1994), so
  // a lost, repeated or swapped piece shows up as a difference.
  for (size_t i = 0; i < big.size(); i += 997)
    big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(clip_->writeText(big).ok());
  // Compared inside EXPECT_TRUE so that a failure does not print both ten-megabyte strings.
  EXPECT_TRUE(xclipPaste() == big) << "xclip read back a different text";

  // One changed byte tells xclip's text from the one we wrote, so reading back our own old text
  // would fail.
  big[12345] = '!';
  copyWithXclip(big);
  auto got = clip_->readText();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == big) << "read " << got->size() << " bytes";
}

TEST_F(X11ClipboardTest, OwnersOfferingOnlyLatin1OrBadUtf8AreConverted) {
  copyWithXclip(
      "Gr\xFC\xDF"
      "e",
      "STRING");
  EXPECT_EQ(clip_->readText(),
            "Gr\xC3\xBC\xC3\x9F"
            "e");

  // FF cannot occur in UTF-8; it alone is replaced by U+FFFD (EF BF BD), and its neighbours stay.
  copyWithXclip(
      "a\xFF"
      "b");
  EXPECT_EQ(clip_->readText(),
            "a\xEF\xBF\xBD"
            "b");

  copyWithXclip("plain mime", "text/plain;charset=utf-8");
  EXPECT_EQ(clip_->readText(), "plain mime");

  copyWithXclip("\x89PNG", "image/png");
  EXPECT_EQ(clip_->readText(), std::nullopt) << "no text format offered";
}

TEST_F(X11ClipboardTest, SilentOwnerIsGivenUpAndLaterCopiesStillRead) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  // This connection never reads its events, so requests sent to the window stay unanswered. It
  // need not be mapped to own a selection.
  Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  const std::uint32_t before = clip_->sequence();
  XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), w, CurrentTime);
  XSync(other, False);
  ASSERT_TRUE(waitForChange(before));

  // The limit below covers both reads together, so each of them has to give up in time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(clip_->readText(), std::nullopt);
  EXPECT_EQ(clip_->readFiles(), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s) << "a silent owner must not hold the reader";

  // Our own clipboard keeps being served while the silent program is around.
  ASSERT_TRUE(clip_->writeText("after the silent one").ok());
  EXPECT_EQ(xclipPaste(), "after the silent one");
  // Closed only now, because closing the connection destroys the window and would have ended its
  // ownership early.
  XCloseDisplay(other);
}

TEST_F(X11ClipboardTest, FileListsAreReadOnlyFromLocalFileUris) {
  struct Case {
    const char* what;
    std::string target, bytes;
    std::optional<std::vector<std::string>> paths;
  };
  // Escapes are decoded (%20 to a space, %25 to a percent sign), comment lines and web links are
  // skipped, and localhost counts as this machine. A list with no local path left gives nullopt,
  // not an empty vector. The GNOME format needs its verb on the first line.
  const Case cases[] = {
      {"uri list", "text/uri-list", "# comment\r\nfile:///tmp/a%20b%25c\r\nfile:///etc/hosts\r\n",
       std::vector<std::string>{"/tmp/a b%c", "/etc/hosts"}},
      {"web links only", "text/uri-list", "https://example.com/\r\n", std::nullopt},
      {"mixed", "text/uri-list", "https://example.com/x\nfile://localhost/tmp/x\n",
       std::vector<std::string>{"/tmp/x"}},
      {"other host", "text/uri-list", "file://elsewhere/tmp/x\r\n", std::nullopt},
      {"gnome cut", "x-special/gnome-copied-files", "cut\nfile:///tmp/one\nfile:///tmp/t%C3%BC",
       std::vector<std::string>{"/tmp/one", "/tmp/t\xC3\xBC"}},
      {"gnome without verb", "x-special/gnome-copied-files", "file:///tmp/one", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    copyWithXclip(c.bytes, c.target);
    EXPECT_EQ(clip_->readFiles(), c.paths);
  }
  // A copied web link stays a text.
  copyWithXclip("https://example.com/\r\n", "text/uri-list");
  EXPECT_EQ(clip_->readFiles(), std::nullopt);
}

TEST_F(X11ClipboardTest, WrittenFileListsOfferBothFormats) {
  const std::uint32_t before = clip_->sequence();
  auto seq = clip_->writeFiles({"/tmp/with space", "/tmp/100%"});
  ASSERT_TRUE(seq.ok()) << seq.error().message();
  EXPECT_GT(*seq, before);
  // Here lines are separated by a newline with none at the end, while the URI list below ends each
  // line with CR LF. The percent sign itself is escaped as %25, or reading back would take it for
  // the start of an escape.
  EXPECT_EQ(xclipPaste("x-special/gnome-copied-files"),
            "copy\nfile:///tmp/with%20space\nfile:///tmp/100%25");
  EXPECT_EQ(xclipPaste("text/uri-list"), "file:///tmp/with%20space\r\nfile:///tmp/100%25\r\n");
  EXPECT_EQ(clip_->readFiles(), (std::vector<std::string>{"/tmp/with space", "/tmp/100%"}));
  const std::string targets = xclipPaste("TARGETS");
  EXPECT_NE(targets.find("TIMESTAMP"), std::string::npos) << targets;
  EXPECT_NE(targets.find("text/uri-list"), std::string::npos) << targets;
}

// The GTK program copies and pastes as a file manager does (gnome-copied-files first).
std::string gtkFileClip() {
  const char* p = std::getenv("OV_GTK_FILE_CLIP");
  return p ? p : "";
}

TEST_F(X11ClipboardTest, FileListsBothWaysWithAGtkFileManager) {
  if (gtkFileClip().empty()) OV_SKIP_OR_FAIL("OV_GTK_FILE_CLIP not set");
  const std::vector<std::string> paths = {"/tmp/with space/a b.txt", "/tmp/100% sure",
                                          "/tmp/Gr\xC3\xBC\xC3\x9F"
                                          "e"};
  // GTK copies; we read.
  const std::uint32_t before = clip_->sequence();
  std::string command = gtkFileClip() + " copy";
  for (const auto& p : paths)
    command += " '" + p + "'";
  FILE* owner = popen((command + " 2>&1").c_str(), "r");
  ASSERT_NE(owner, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, owner), nullptr);
  EXPECT_STREQ(line, "ready\n");
  ASSERT_TRUE(waitForChange(before));
  EXPECT_EQ(clip_->readFiles(), paths);

  // We write; GTK pastes (and the GTK owner, having lost the clipboard, ends).
  ASSERT_TRUE(clip_->writeFiles(paths).ok());
  pclose(owner);
  std::string expected;
  for (const auto& p : paths)
    expected += p + "\n";
  EXPECT_EQ(capture("timeout 20 " + gtkFileClip() + " paste"), expected);
}

TEST(X11ClipboardServe, AReaderThatStopsMidTransferIsDropped) {
  if (!std::getenv("DISPLAY")) OV_SKIP_OR_FAIL("no DISPLAY");
  X11ClipboardLimits limits;
  limits.serveStall = 300ms;
  limits.incrChunk = 4096;
  auto opened = X11Clipboard::open("", limits);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto clip = *opened;
  const std::string big(200000, 'z');
  ASSERT_TRUE(clip->writeText(big).ok());

  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(other, w, PropertyChangeMask);
  const Atom prop = XInternAtom(other, "OV_STALLED", False);
  XConvertSelection(other, XInternAtom(other, "CLIPBOARD", False),
                    XInternAtom(other, "UTF8_STRING", False), prop, w, CurrentTime);
  XFlush(other);
  // Waits up to two seconds for an event of `type` (a new value of `prop` for PropertyNotify).
  auto waitEvent = [&](int type) {
    for (int i = 0; i < 200; i++) {
      while (XPending(other)) {
        XEvent ev;
        XNextEvent(other, &ev);
        if (ev.type != type) continue;
        if (type != PropertyNotify) return true;
        if (ev.xproperty.atom == prop && ev.xproperty.state == PropertyNewValue) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(waitEvent(SelectionNotify));
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(other, w, prop, 0, 16, True, AnyPropertyType, &type, &format, &items, &after,
                     &data);
  if (data) XFree(data);
  ASSERT_EQ(type, XInternAtom(other, "INCR", False)) << "a large text goes in pieces";
  ASSERT_TRUE(waitEvent(PropertyNotify)) << "the first piece comes once INCR is taken";

  // The reader stops here. Others are still served meanwhile.
  EXPECT_EQ(xclipPaste(), big);
  std::this_thread::sleep_for(800ms);
  // Past the stall limit the transfer is dropped: taking the piece brings no further one.
  XDeleteProperty(other, w, prop);
  XFlush(other);
  EXPECT_FALSE(waitEvent(PropertyNotify));
  EXPECT_EQ(xclipPaste(), big);
  XCloseDisplay(other);
}

TEST(ClipFormat, UriListEdgeCases) {
  // A cut-off escape and an encoded zero byte each drop the whole entry; the scheme matches in any
  // case and with a single slash.
  EXPECT_EQ(clipformat::pathsFromUriList("file:///a%2"), std::vector<std::string>{});
  EXPECT_EQ(clipformat::pathsFromUriList("file:///a%00b"), std::vector<std::string>{});
  EXPECT_EQ(clipformat::pathsFromUriList("FILE:/x"), std::vector<std::string>{"/x"});
  EXPECT_EQ(clipformat::fileUri("/a b/\xC3\xBC%"), "file:///a%20b/%C3%BC%25");
  // The euro sign's three bytes give one "?", not three.
  EXPECT_EQ(clipformat::utf8ToLatin1("\xC3\xBC\xE2\x82\xAC"), "\xFC?");
}

// A list longer than the limit is read only one path past it, so that it shows as too long.
TEST(ClipFormat, PathListsStopOnePastTheLimit) {
  auto list = [](size_t n, const std::string& head) {
    std::string out = head;
    for (size_t i = 0; i < n; i++)
      out += "file:///f" + std::to_string(i) + "\n";
    return out;
  };
  const struct {
    const char* name;
    size_t uris;
    size_t paths;
  } cases[] = {{"at the limit", kMaxClipboardPaths, kMaxClipboardPaths},
               {"one over", kMaxClipboardPaths + 1, kMaxClipboardPaths + 1},
               {"far over", 3 * kMaxClipboardPaths, kMaxClipboardPaths + 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(clipformat::pathsFromUriList(list(c.uris, "")).size(), c.paths) << c.name;
    EXPECT_EQ(clipformat::pathsFromGnomeCopied(list(c.uris, "copy\n")).size(), c.paths) << c.name;
  }
}

}  // namespace
}  // namespace ov
