#pragma once
// The clipboard service of one session: plain text both ways over the "clipboard" channel.
//
// Host to viewer: a watcher polls the clipboard's change counter and queues every new text that
// did not come from our own write; one sender task sends the queue in order, whole when the
// envelope fits in 60,000 bytes, else as chunks of 30,720 payload bytes, waiting while more than
// 1 MiB is queued on the channel. A newer text stops a chunked one after its current chunk, and
// the chunks of two texts never interleave.
// Viewer to host: whole texts (12, 13) and reassembled chunks (43) are written to the clipboard;
// the change that causes is recognised by its counter (and the text by its content) and is not
// sent back.
//
// Everything is inert unless the session allows the clipboard.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/sync.h"
#include "clipboard/assembler.h"
#include "platform/clipboard.h"
#include "session/services.h"

namespace ov {

inline constexpr size_t kMaxClipboardTextBytes = 10485760;
inline constexpr size_t kMaxClipboardEnvelopeBytes = 60000;
inline constexpr size_t kClipboardChunkBytes = 30720;

struct ClipboardTiming {
  Duration poll = std::chrono::milliseconds(300);
  Duration drainLimit = std::chrono::seconds(15);
  Duration drainTick = std::chrono::milliseconds(10);
};

// The envelope of one clipboard text (type 13, only "Text" set).
std::string clipboardDataEnvelope(std::string_view text);

class ClipboardSync final : public ClipboardService {
 public:
  ClipboardSync(std::shared_ptr<Clipboard> clipboard, SessionLink link, bool allowClip,
                bool allowFiles, ClipboardTiming timing = {});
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
  void watch(std::stop_token stop);
  void onChange();
  void sendLoop(std::stop_token stop);
  Error send(const std::string& text, std::stop_token stop);
  Error sendPacket(std::string_view envelope, std::stop_token stop);
  bool newerQueued();
  void apply(std::string text);

  const std::shared_ptr<Clipboard> clipboard_;
  const SessionLink link_;
  const bool allowClip_;
  const bool allowFiles_;
  const ClipboardTiming timing_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};

  std::mutex mu_;  // guards every field below
  std::condition_variable_any queued_;
  ClipboardAssembler assembler_;
  std::uint32_t ownWriteSeq_ = 0;
  bool writing_ = false;  // a write of ours is under way; its change is judged afterwards
  std::string lastReceived_;
  std::string lastSent_;
  std::deque<std::string> outgoing_;  // texts for the sender, oldest first

  std::jthread watcher_;
  std::jthread sender_;
};

}  // namespace ov
