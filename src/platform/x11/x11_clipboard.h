#pragma once
// The X11 CLIPBOARD selection on a connection, a hidden window and a thread of its own.
//
// The change counter counts XFixes selection-owner events of CLIPBOARD (a new owner, the owner's
// window destroyed, the owner's client gone), so a write returns only after its own event came
// back. Text is read as UTF8_STRING, else text/plain;charset=utf-8, else STRING (Latin-1); file
// lists as text/uri-list, else x-special/gnome-copied-files, keeping only local file: URIs.
// Reads give up after a stall without progress (about a second) and are never waited on by the
// serving side: while a read is pending, other programs' requests for our own clipboard (TARGETS,
// TIMESTAMP, every offered format, INCR for large ones) are answered as usual.
// No X11 header is needed to use it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/clipboard.h"

namespace ov {

struct X11ClipboardLimits {
  // A read without progress for this long is given up (the owner stalled or vanished).
  std::chrono::milliseconds readStall{1000};
  // A read of more than this many bytes is given up.
  size_t maxReadBytes = 10u << 20;
  // A program that stops fetching the pieces of a large transfer from us is dropped after this.
  std::chrono::milliseconds serveStall{5000};
  // Formats larger than this are handed out in pieces (INCR); 0 picks it from the server's
  // request size.
  size_t incrChunk = 0;
};

class X11Clipboard : public Clipboard {
 public:
  // Connects to `display` ("" for $DISPLAY), checks for XFixes and starts the thread.
  static Result<std::shared_ptr<X11Clipboard>> open(const std::string& display = "",
                                                    X11ClipboardLimits limits = {});
  // Stops the thread; what we own stops being served.
  ~X11Clipboard() override;

  std::uint32_t sequence() override;
  // XFixes tells of every new owner of CLIPBOARD.
  bool tellsChanges() override;
  bool waitForChange(std::uint32_t seen, Duration limit, std::stop_token stop) override;
  std::optional<std::string> readText() override;
  Result<std::uint32_t> writeText(std::string_view text) override;
  std::optional<std::vector<std::string>> readFiles() override;
  Result<std::uint32_t> writeFiles(const std::vector<std::string>& paths) override;

  struct Impl;
  explicit X11Clipboard(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Pure helpers, shared with the tests.
namespace clipformat {
// Local paths of the file: URIs of a text/uri-list (CR LF or LF lines, '#' comments); at most
// kMaxClipboardPaths + 1 of them.
std::vector<std::string> pathsFromUriList(std::string_view list);
// The same for x-special/gnome-copied-files: a first line "copy" or "cut", then URIs.
std::vector<std::string> pathsFromGnomeCopied(std::string_view list);
// "file://" and the path with every byte outside the unreserved set and '/' percent-encoded.
std::string fileUri(std::string_view path);
std::string latin1ToUtf8(std::string_view latin1);
// Characters outside Latin-1 become '?'.
std::string utf8ToLatin1(std::string_view utf8);
}  // namespace clipformat

}  // namespace ov
