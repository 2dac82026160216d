#pragma once
// The clipboard service of one session: plain text both ways over the "clipboard" channel.
//
// Host to viewer: a watcher follows the clipboard's change counter (woken by each change where
// the desktop tells of them, else looking every `poll`) and queues every new text that did not
// come from our own write; one sender task sends the queue in order, whole when the
// envelope fits in 60,000 bytes, else as chunks of 30,720 payload bytes, waiting while more than
// 1 MiB is queued on the channel. A newer text stops a chunked one after its current chunk, and
// the chunks of two texts never interleave.
// Viewer to host: whole texts (12, 13) and reassembled chunks (43) are written to the clipboard;
// the change that causes is recognised by its counter (and the text by its content) and is not
// sent back.
//
// Copied files, when the session allows both the clipboard and files: a file list copied on the
// host is announced as a manifest (type 44) that the viewer fetches from through the transfer
// service, and withdrawn (46) when the clipboard changes to anything else; a manifest from the
// viewer is checked, its files are asked for one by one into a fresh private folder, and the
// top-level items are put on the clipboard when all have arrived.
//
// Everything is inert unless the session allows the clipboard.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "clipboard/assembler.h"
#include "clipboard/manifest.h"
#include "platform/clipboard.h"
#include "session/services.h"
#include "transfer/files.h"

namespace ov {

inline constexpr size_t kMaxClipboardTextBytes = 10485760;
inline constexpr size_t kMaxClipboardEnvelopeBytes = 60000;
inline constexpr size_t kClipboardChunkBytes = 30720;

struct ClipboardTiming {
  // How often the counter is looked at where the desktop does not tell of changes, and a change
  // that could not be judged yet is looked at again.
  Duration poll = std::chrono::milliseconds(300);
  // The longest wait for a change the desktop tells of.
  Duration quietLook = std::chrono::seconds(30);
  Duration drainLimit = std::chrono::seconds(15);
  Duration drainTick = std::chrono::milliseconds(10);
};

// What copied files travel through: the announcement the transfer service serves from, and the
// fetch of one of the viewer's files. Without both, copied files are not shared.
struct ClipboardFileSharing {
  std::shared_ptr<transfer::AnnouncedFiles> announced;
  std::function<Error(std::stop_token, const transfer::ClipboardFileRequest&)> fetch;
  std::string receiptRoot;  // empty: clipboardReceiptRoot()
};

// The envelope of one clipboard text (type 13, only "Text" set).
std::string clipboardDataEnvelope(std::string_view text);

class ClipboardSync final : public ClipboardService {
 public:
  ClipboardSync(std::shared_ptr<Clipboard> clipboard, SessionLink link, bool allowClip,
                bool allowFiles, ClipboardTiming timing = {}, ClipboardFileSharing files = {});
  // Stops first.
  ~ClipboardSync() override;
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  // The "clipboard" channel opened: starts the watcher and the sender, once, when allowed.
  void Start() override;
  // Ends the watcher, the sender and every wait; returns when they have ended. Idempotent.
  void Stop() override;
  // One message from the "clipboard" channel (called on its reader).
  void Handle(std::string_view message) override;

 private:
  // What the watcher knows of our own writes when it looks at the clipboard.
  struct OwnWrites {
    int inFlight = 0;
    std::uint64_t begun = 0;
    std::optional<std::uint32_t> lastSequence;  // the newest change a write of ours made
  };
  OwnWrites ownWrites();
  // Under mu_: a write of ours begins, and ends with its result.
  void beginOwnWrite();
  void endOwnWrite(const Result<std::uint32_t>& seq);
  // Whether a write of ours began after the watcher's look `seen` (what it read may be ours).
  bool ownWriteBegunSince(const OwnWrites& seen);

  void watch(std::stop_token stop);
  // Waits for the watcher's next look, given the change it acted on last and the counter it
  // saw; false when stopping.
  bool nextLook(std::stop_token stop, std::uint32_t previous, std::uint32_t looked);
  // False when the change must be judged again (a write of ours began meanwhile).
  bool onChange(std::stop_token stop, const OwnWrites& seen);
  void sendLoop(std::stop_token stop);
  Error send(const std::string& text, std::stop_token stop);
  Error sendPacket(std::string_view envelope, std::stop_token stop);
  bool newerQueued();
  void apply(std::string text);

  // Copied files.
  void announceFiles(const std::vector<std::string>& paths, std::stop_token stop);
  // Builds the manifest on a task of its own, which Stop abandons instead of waiting for: a
  // folder on a hung mount must not hold the session's ending.
  Result<BuiltManifest> buildManifest(const std::vector<std::string>& paths, std::stop_token stop);
  void invalidateFiles(std::stop_token stop);
  void receiveFiles(std::string_view payload);
  void cancelFiles(const std::string& manifestId);
  void downloadFiles(std::stop_token cancel, const Manifest& manifest);
  void filesFailed(const std::string& folder, const Error& error);
  Result<std::uint32_t> writeReceived(std::stop_token cancel, const std::vector<std::string>& top);
  void notice(const std::string& text) const;

  const std::shared_ptr<Clipboard> clipboard_;
  const SessionLink link_;
  const bool allowClip_;
  const bool allowFiles_;
  const ClipboardTiming timing_;
  const ClipboardFileSharing files_;
  const bool filesOn_;  // both allowed and both halves wired
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};

  std::mutex mu_;  // guards every field below
  std::condition_variable_any queued_;
  ClipboardAssembler assembler_;
  // Our own writes (text from the viewer, received files), which may overlap: a change is
  // judged only while none is under way, and the newest number any of them returned is ours.
  std::optional<std::uint32_t> ownWriteSeq_;
  int writesInFlight_ = 0;
  std::uint64_t writesBegun_ = 0;
  std::string lastReceived_;
  std::string lastSent_;
  std::deque<std::string> outgoing_;  // texts for the sender, oldest first
  std::jthread receipt_;              // the running receipt of the viewer's files, if any
  std::string incomingId_;            // its manifest identifier

  std::jthread watcher_;
  std::jthread sender_;
};

}  // namespace ov
