#include "clipboard/clipboard_sync.h"

#include <optional>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "session/protocol.h"

namespace ov {

namespace {

// Texts waiting for the sender beyond this are dropped, oldest first; the clipboard moved on.
constexpr size_t kMaxQueuedTexts = 8;

struct ClipboardTextMessage {
  std::string text;
};
Error fromJson(const json::Object& obj, ClipboardTextMessage& out) {
  return obj.get("Text", out.text);
}

struct ClipboardDataMessage {
  std::optional<std::string> text;  // Html, Rtf and Image are never acted on
};
Error fromJson(const json::Object& obj, ClipboardDataMessage& out) {
  return obj.get("Text", out.text);
}

struct ClipboardDataChunk {
  std::string transferId;
  std::int64_t chunkIndex = 0;
  std::int64_t totalChunks = 0;
  std::string data;  // Base64
};
Error fromJson(const json::Object& obj, ClipboardDataChunk& out) {
  if (Error e = obj.get("TransferId", out.transferId)) return e;
  if (Error e = obj.get("ChunkIndex", out.chunkIndex)) return e;
  if (Error e = obj.get("TotalChunks", out.totalChunks)) return e;
  return obj.get("Data", out.data);
}

struct FilesInvalidate {
  std::string manifestId;
};
Error fromJson(const json::Object& obj, FilesInvalidate& out) {
  return obj.get("ManifestId", out.manifestId);
}

template <class T>
std::optional<T> decodeRecord(std::string_view text) {
  T out{};
  if (json::decode(text, out)) return std::nullopt;
  return out;
}

json::OrderedJson dataRecord(std::string_view text) {
  json::OrderedJson r;
  r["Text"] = std::string(text);
  r["Html"] = nullptr;
  r["Rtf"] = nullptr;
  r["Image"] = nullptr;
  return r;
}

}  // namespace

std::string clipboardDataEnvelope(std::string_view text) {
  return wrap(msg::kClipboardData, dataRecord(text));
}

ClipboardSync::ClipboardSync(std::shared_ptr<Clipboard> clipboard, SessionLink link, bool allowClip,
                             bool allowFiles, ClipboardTiming timing, ClipboardFileSharing files)
    : clipboard_(std::move(clipboard)),
      link_(std::move(link)),
      allowClip_(allowClip),
      allowFiles_(allowFiles),
      timing_(timing),
      files_(std::move(files)),
      filesOn_(allowClip && allowFiles && files_.announced && files_.fetch) {}

ClipboardSync::~ClipboardSync() {
  Stop();
}

void ClipboardSync::Start() {
  if (!allowClip_ || !clipboard_ || stopped_.load()) return;
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  watcher_ = std::jthread([this](std::stop_token st) { watch(st); });
  sender_ = std::jthread([this](std::stop_token st) { sendLoop(st); });
}

void ClipboardSync::Stop() {
  bool expected = false;
  if (!stopped_.compare_exchange_strong(expected, true)) return;
  watcher_.request_stop();
  sender_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  if (sender_.joinable()) sender_.join();
  cancelFiles("");
}

// ---- host to viewer ----

ClipboardSync::OwnWrites ClipboardSync::ownWrites() {
  std::lock_guard lock(mu_);
  return OwnWrites{writesInFlight_, writesBegun_, ownWriteSeq_};
}

void ClipboardSync::beginOwnWrite() {
  writesInFlight_++;
  writesBegun_++;
}

void ClipboardSync::endOwnWrite(const Result<std::uint32_t>& seq) {
  writesInFlight_--;
  if (!seq) return;
  // Overlapping writes may report back in any order: the newest change is the one that counts.
  if (!ownWriteSeq_ || static_cast<std::int32_t>(*seq - *ownWriteSeq_) > 0) ownWriteSeq_ = *seq;
}

bool ClipboardSync::ownWriteBegunSince(const OwnWrites& seen) {
  std::lock_guard lock(mu_);
  return writesBegun_ != seen.begun;
}

void ClipboardSync::watch(std::stop_token stop) {
  // What is on the clipboard already when the session starts is never sent.
  std::uint32_t previous = clipboard_->sequence();
  logf("clipboard: watching for copies from change %d%s", previous,
       clipboard_->tellsChanges() ? "" : " by looking again and again");
  std::uint32_t looked = previous;
  while (nextLook(stop, previous, looked)) {
    // Looked at before the counter, so that a write of ours that begins after this look is seen
    // when the change is acted on.
    const OwnWrites own = ownWrites();
    const std::uint32_t current = looked = clipboard_->sequence();
    if (current == previous) continue;
    if (own.inFlight > 0) continue;  // judged on a later tick, once the writes' numbers are known
    if (current == own.lastSequence) {
      previous = current;
      // Our own write is not sent back, but what the host had copied before is gone from the
      // clipboard: its announcement is withdrawn.
      if (filesOn_) invalidateFiles(stop);
      continue;
    }
    if (!link_.admitted || !link_.admitted()) {
      previous = current;
      continue;
    }
    if (onChange(stop, own)) previous = current;
  }
}

bool ClipboardSync::nextLook(std::stop_token stop, std::uint32_t previous, std::uint32_t looked) {
  // A change still to be judged (a write of ours was under way) is looked at again after one
  // interval; otherwise a backend told of changes wakes the watcher only when one comes.
  if (looked != previous || !clipboard_->tellsChanges()) return sleepFor(stop, timing_.poll);
  (void)clipboard_->waitForChange(previous, timing_.quietLook, stop);
  return !stop.stop_requested();
}

bool ClipboardSync::onChange(std::stop_token stop, const OwnWrites& seen) {
  if (filesOn_) {
    if (std::optional<std::vector<std::string>> paths = clipboard_->readFiles()) {
      // Files a write of ours put there since the look must not go back to the viewer.
      if (ownWriteBegunSince(seen)) return false;
      announceFiles(*paths, stop);
      return true;
    }
    // The withdrawal goes before the text that replaced the files.
    invalidateFiles(stop);
  }
  std::optional<std::string> text = clipboard_->readText();
  if (!text || text->empty()) return true;
  std::string clean = utf8Sanitize(*text);
  if (clean.size() > kMaxClipboardTextBytes) return true;
  std::lock_guard lock(mu_);
  if (writesBegun_ != seen.begun) return false;
  if (clean == lastReceived_ || clean == lastSent_) return true;
  // A different text of ours replaces the viewer's last one: if the viewer's comes back later,
  // it is a new copy and goes out again.
  lastSent_ = clean;
  lastReceived_.clear();
  outgoing_.push_back(std::move(clean));
  while (outgoing_.size() > kMaxQueuedTexts)
    outgoing_.pop_front();
  queued_.notify_all();
  return true;
}

void ClipboardSync::sendLoop(std::stop_token stop) {
  for (;;) {
    std::string text;
    {
      std::unique_lock lock(mu_);
      if (!queued_.wait(lock, stop, [&] { return !outgoing_.empty(); })) return;
      text = std::move(outgoing_.front());
      outgoing_.pop_front();
    }
    if (Error e = send(text, stop)) {
      logf("clipboard send: %v", e);
    } else if (link_.activity) {
      link_.activity->clipboardText(history::Direction::kToTechnician);
    }
  }
}

bool ClipboardSync::newerQueued() {
  std::lock_guard lock(mu_);
  return !outgoing_.empty();
}

Error ClipboardSync::send(const std::string& text, std::stop_token stop) {
  const json::OrderedJson record = dataRecord(text);
  const std::string payload = json::dump(record);
  const std::string whole = wrapJson(msg::kClipboardData, payload);
  if (whole.size() <= kMaxClipboardEnvelopeBytes) return sendPacket(whole, stop);

  const std::string id = randomHex(16);
  const size_t count = (payload.size() + kClipboardChunkBytes - 1) / kClipboardChunkBytes;
  for (size_t i = 0; i < count; i++) {
    json::OrderedJson chunk;
    chunk["TransferId"] = id;
    chunk["ChunkIndex"] = i;
    chunk["TotalChunks"] = count;
    chunk["Data"] = base64Encode(
        std::string_view(payload).substr(i * kClipboardChunkBytes, kClipboardChunkBytes));
    if (Error e = sendPacket(wrap(msg::kClipboardDataChunk, chunk), stop)) return e;
    // A newer copy replaces this one: the viewer drops the unfinished assembly when the next
    // text's first chunk (or whole message) arrives.
    if (newerQueued()) return {};
  }
  return {};
}

Error ClipboardSync::sendPacket(std::string_view envelope, std::stop_token stop) {
  const auto deadline = Clock::now() + timing_.drainLimit;
  while (link_.clipboard->buffered() > kBufferedHighMark) {
    if (Clock::now() > deadline) return Error("clipboard channel did not drain");
    if (!sleepFor(stop, timing_.drainTick)) return Error("stopped");
  }
  if (!link_.admitted || !link_.admitted()) return Error("not admitted");
  return link_.clipboard->send(envelope);
}

// ---- viewer to host ----

void ClipboardSync::Handle(std::string_view message) {
  if (!allowClip_ || !clipboard_ || stopped_.load()) return;
  // Text that is not UTF-8 is never written; the JSON reader would have patched it up.
  if (!utf8Valid(message)) return;
  auto env = decodeEnvelope(message);
  if (!env) return;
  switch (env->type) {
    case msg::kClipboardText:
      if (auto m = decodeRecord<ClipboardTextMessage>(env->payload)) apply(std::move(m->text));
      break;
    case msg::kClipboardData:
      if (auto m = decodeRecord<ClipboardDataMessage>(env->payload); m && m->text)
        apply(std::move(*m->text));
      break;
    case msg::kClipboardFilesAvailable:
      if (filesOn_) receiveFiles(env->payload);
      break;
    case msg::kClipboardFilesInvalidate:
      if (auto m = decodeRecord<FilesInvalidate>(env->payload)) cancelFiles(m->manifestId);
      break;
    case msg::kClipboardDataChunk: {
      auto chunk = decodeRecord<ClipboardDataChunk>(env->payload);
      if (!chunk) return;
      auto data = base64Decode(chunk->data);
      if (!data) return;
      std::optional<std::string> whole;
      {
        std::lock_guard lock(mu_);
        whole = assembler_.add(chunk->transferId, chunk->chunkIndex, chunk->totalChunks, *data);
      }
      if (!whole || !utf8Valid(*whole)) return;
      if (auto m = decodeRecord<ClipboardDataMessage>(*whole); m && m->text)
        apply(std::move(*m->text));
      break;
    }
    default:
      break;
  }
}

void ClipboardSync::apply(std::string text) {
  if (text.empty() || text.size() > kMaxClipboardTextBytes || !utf8Valid(text)) return;
  if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  {
    std::lock_guard lock(mu_);
    beginOwnWrite();
  }
  // The clipboard is written outside the lock; the watcher holds its judgement of any change
  // until every write of ours has recorded its number below.
  Result<std::uint32_t> seq = clipboard_->writeText(text);
  std::lock_guard lock(mu_);
  endOwnWrite(seq);
  if (!seq) {
    logf("clipboard write: %v", seq.error());
    return;
  }
  lastReceived_ = std::move(text);
  lastSent_.clear();
  if (link_.activity) link_.activity->clipboardText(history::Direction::kFromTechnician);
}

}  // namespace ov
