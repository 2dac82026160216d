#pragma once
// The desktop's clipboard on GNOME Wayland, carried by mutter's remote-desktop session
// (EnableClipboard, SetSelection, SelectionRead/SelectionWrite and the SelectionOwnerChanged and
// SelectionTransfer signals). Mutter hands the clipboard only to a running session: the object
// lives as long as the program, and the remote-desktop session of the technician's session
// links itself to it while it runs. Without a linked session reads give nothing and writes are
// refused; what we put on the clipboard is withdrawn by mutter when that session ends.
//
// The change counter counts other programs' new selections (SelectionOwnerChanged with the
// session not the owner) and our own writes. Text is read as text/plain;charset=utf-8, else
// UTF8_STRING, else STRING (Latin-1), else text/plain; file lists as text/uri-list, else
// x-special/gnome-copied-files, keeping only local file: URIs. A read gives up after a stall
// without progress or more than the size limit; it runs on the caller's thread and the session's
// thread goes on serving other programs meanwhile. No GLib header is needed to use it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/clipboard.h"

namespace ov {

class BusLoop;

struct MutterClipboardLimits {
  // A read without progress for this long is given up (the owner stalled or vanished).
  std::chrono::milliseconds readStall{1000};
  // A read of more than this many bytes is given up.
  size_t maxReadBytes = 10u << 20;
  // A program that stops taking our data for this long is dropped.
  std::chrono::milliseconds serveStall{5000};
};

// Ties one remote-desktop session to the clipboard; destroyed on that session's thread before
// the session stops, after which nothing of the session is used by the clipboard.
class MutterClipboardLink {
 public:
  virtual ~MutterClipboardLink() = default;
};

class MutterClipboard final : public Clipboard {
 public:
  static std::shared_ptr<MutterClipboard> create(MutterClipboardLimits limits = {});
  ~MutterClipboard() override;

  std::uint32_t sequence() override;
  // Mutter tells of every new owner of the clipboard.
  bool tellsChanges() override;
  bool waitForChange(std::uint32_t seen, Duration limit, std::stop_token stop) override;
  std::optional<std::string> readText() override;
  Result<std::uint32_t> writeText(std::string_view text) override;
  std::optional<std::vector<std::string>> readFiles() override;
  Result<std::uint32_t> writeFiles(const std::vector<std::string>& paths) override;

  // On the thread of `loop`, once mutter's remote-desktop session at `sessionPath` runs: enables
  // the clipboard on it and makes it the one this object reads and writes through. Errors: mutter
  // refused or answered with something unexpected.
  Result<std::unique_ptr<MutterClipboardLink>> link(BusLoop& loop, const std::string& sessionPath);

  struct Impl;
  explicit MutterClipboard(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ov
