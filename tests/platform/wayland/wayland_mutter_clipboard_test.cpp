// The clipboard through mutter's remote-desktop session on a real headless GNOME desktop: run
// under tests/support/with-wayland.sh, whose mutter runs without Xwayland (--no-x11), so the
// other side is a GTK program on the Wayland display (OV_FILE_CLIP, GDK_BACKEND=wayland) that
// copies and pastes text and file lists from a small focused window of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/mutter_clipboard.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/wayland_desktop.h"
#include "wayland_test_support.h"

namespace ov {
namespace {

constexpr std::int32_t kLeftButton = 0x110;  // BTN_LEFT
constexpr std::int32_t kLeftShift = 42;      // KEY_LEFTSHIFT

std::string fileClip() {
  const char* p = std::getenv("OV_FILE_CLIP");
  return p ? p : "";
}

// The helper (its standard input from `input` when named), read as it runs; ended by its pid.
class Helper {
 public:
  Helper(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), fileClip());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      if (!input.empty()) {
        const int in = open(input.c_str(), O_RDONLY);
        if (in >= 0) dup2(in, 0);
      }
      std::vector<char*> argv;
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Helper() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Reads until the output so far holds the line `line`; what follows it stays for rest().
  bool line(const std::string& line) {
    const std::string want = line + "\n";
    for (;;) {
      const size_t at = buffer_.find(want);
      if (at != std::string::npos && (at == 0 || buffer_[at - 1] == '\n')) {
        buffer_.erase(0, at + want.size());
        return true;
      }
      if (!more(20s)) return false;
    }
  }
  // The output after the lines read, up to the helper's end; its exit status.
  std::pair<int, std::string> rest() {
    while (more(30s)) {
    }
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, buffer_};
  }

 private:
  bool more(std::chrono::milliseconds limit) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A file holding `text` as long as it lives.
class TextFile {
 public:
  explicit TextFile(const std::string& text) {
    char name[] = "/tmp/ov-clip-text-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    path = name;
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = write(fd, text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fd);
  }
  ~TextFile() {
    if (!path.empty()) unlink(path.c_str());
  }
  std::string path;
};

class WaylandMutterClipboardTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("GDK_BACKEND", "wayland", 1);
    // A program that leaves mid-paste closes our pipe; the write fails instead.
    signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override {
    ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY") && !fileClip().empty())
        << "runs on the desktop of tests/support/with-wayland.sh";
    clipboard_ = MutterClipboard::create();
    MutterOptions options;
    // The session's keyboard is the seat's: without one no window gets the focus.
    options.clipboard = clipboard_;
    auto opened = MutterSession::open(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    session_ = std::move(*opened);
    ASSERT_TRUE(session_->grant().clipboard) << "mutter enabled no clipboard on the session";
  }
  void TearDown() override { session_.reset(); }

  // Once the helper's window is drawn, a click into it gives it the keyboard focus, which the
  // compositor wants of a program that uses the clipboard.
  bool focus(Helper& helper) {
    if (!helper.line("shown")) return false;
    // Mutter makes the session's keyboard on its first key: the seat has one from then on.
    session_->keyboardKeycode(kLeftShift, true);
    session_->keyboardKeycode(kLeftShift, false);
    const PortalStream& screen = session_->grant().streams.at(0);
    session_->pointerMotionAbsolute(screen.node, screen.width / 2.0, screen.height / 2.0);
    session_->pointerButton(kLeftButton, true);
    session_->pointerButton(kLeftButton, false);
    return true;
  }
  // A copy-text helper that owns the clipboard with `text`.
  std::unique_ptr<Helper> owning(const TextFile& text) {
    auto helper = std::make_unique<Helper>(std::vector<std::string>{"copy-text"}, text.path);
    if (!focus(*helper) || !helper->line("ready")) return nullptr;
    return helper;
  }
  // What a paste helper printed, and its exit status.
  std::pair<int, std::string> paste(const char* mode) {
    Helper helper({mode});
    if (!focus(helper)) return {-1, ""};
    return helper.rest();
  }

  // Waits (bounded) for the change counter to leave `from`; true when it did.
  bool changedFrom(std::uint32_t from) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (clipboard_->sequence() == from && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return clipboard_->sequence() != from;
  }

  std::shared_ptr<MutterClipboard> clipboard_;
  std::unique_ptr<MutterSession> session_;
};

const std::vector<std::string> kTexts = {
    "hello from the desktop", "grüße, 日本語 and ✓", "two lines\nand a tab\there\n",
    std::string(300000, 'x') + "end",  // more than a pipe holds at once
};

TEST_F(WaylandMutterClipboardTest, TextCopiedByAWaylandProgramIsRead) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(testing::Message() << text.substr(0, 20) << "… (" << text.size() << " bytes)");
    const std::uint32_t before = clipboard_->sequence();
    TextFile file(text);
    auto owner = owning(file);
    ASSERT_TRUE(owner) << "the helper did not take the clipboard";
    ASSERT_TRUE(changedFrom(before)) << "no new owner was told";
    const auto got = clipboard_->readText();
    EXPECT_TRUE(got == text) << (got ? got->substr(0, 40) : "nothing");
    // Not a file list.
    EXPECT_EQ(clipboard_->readFiles(), std::nullopt);
    // The owner leaves before the next one comes: mutter then keeps the text itself, a new
    // owner of its own.
    const std::uint32_t held = clipboard_->sequence();
    owner.reset();
    ASSERT_TRUE(changedFrom(held));
  }
}

TEST_F(WaylandMutterClipboardTest, TextWeWriteIsPastedByAWaylandProgram) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(testing::Message() << text.substr(0, 20) << "… (" << text.size() << " bytes)");
    auto written = clipboard_->writeText(text);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, clipboard_->sequence());
    // Our own text reads back without a trip through another program.
    EXPECT_TRUE(clipboard_->readText() == text);
    auto [status, out] = paste("paste-text");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out == text) << out.size() << " bytes pasted";
  }
}

TEST_F(WaylandMutterClipboardTest, FileListsGoBothWays) {
  char dir[] = "/tmp/ov-clip-files-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::vector<std::string> paths = {std::string(dir) + "/plain.txt",
                                          std::string(dir) + "/with space & ü.txt",
                                          std::string(dir) + "/folder"};
  for (const std::string& p : paths)
    std::ofstream(p) << "x";

  {
    const std::uint32_t before = clipboard_->sequence();
    std::vector<std::string> argv = {"copy"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    Helper owner(argv);
    ASSERT_TRUE(focus(owner) && owner.line("ready"));
    ASSERT_TRUE(changedFrom(before));
    EXPECT_EQ(clipboard_->readFiles(), paths);
  }
  {
    auto written = clipboard_->writeFiles(paths);
    ASSERT_TRUE(written) << written.error().message();
    auto [status, out] = paste("paste");
    EXPECT_EQ(status, 0);
    std::string want;
    for (const std::string& p : paths)
      want += p + "\n";
    EXPECT_EQ(out, want);
    // Plain text programs see the paths.
    EXPECT_EQ(paste("paste-text").second, paths[0] + "\n" + paths[1] + "\n" + paths[2]);
  }
  for (const std::string& p : paths)
    unlink(p.c_str());
  rmdir(dir);
}

TEST_F(WaylandMutterClipboardTest, TextOverTenMiBIsNotRead) {
  struct Case {
    size_t size;
    bool read;
  };
  const Case cases[] = {{(10u << 20) - 64, true}, {(10u << 20) + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text(c.size, 'a');
    const std::uint32_t before = clipboard_->sequence();
    TextFile file(text);
    auto owner = owning(file);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(changedFrom(before));
    auto got = clipboard_->readText();
    EXPECT_EQ(got.has_value(), c.read);
    if (got && c.read) {
      EXPECT_EQ(got->size(), c.size);
    }
  }
}

// Through the desktop: its grant says copy and paste works, and once the session closed the
// clipboard refuses writes and reads nothing.
TEST(WaylandMutterClipboardGrant, TheDesktopGrantsTheClipboardOnlyWithOne) {
  ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY")) << "runs on tests/support/with-wayland.sh";
  auto clipboard = MutterClipboard::create();
  for (bool with : {true, false}) {
    SCOPED_TRACE(with);
    WaylandOptions options;
    options.path = WaylandPath::kMutter;
    if (with) options.clipboard = clipboard;
    WaylandDesktop desktop(options);
    DesktopRequest request;
    request.input = false;
    auto grant = desktop.open(std::move(request));
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->clipboard, with);
    if (with) {
      auto written = clipboard->writeText("while the session runs");
      EXPECT_TRUE(written) << written.error().message();
    }
    desktop.close(*grant);
  }
  EXPECT_FALSE(clipboard->writeText("after the session"));
  EXPECT_EQ(clipboard->readText(), std::nullopt);
}

}  // namespace
}  // namespace ov
