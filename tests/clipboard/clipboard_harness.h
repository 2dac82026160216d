#pragma once
// A clipboard service wired to an in-memory clipboard and a "clipboard" channel that records
// what it is sent, with helpers that read the recorded envelopes back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "clipboard/clipboard_sync.h"
#include "platform/fake/fake_clipboard.h"
#include "session/dchan.h"
#include "session/protocol.h"

namespace ov::testing {

// Records whole messages; the test sets its buffered amount.
class RecordingSink : public MessageSink {
 public:
  Error sendMessage(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    messages_.emplace_back(bytes);
    cv_.notify_all();
    return {};
  }
  size_t bufferedAmount() const override {
    std::lock_guard lock(mu_);
    return buffered_;
  }
  void setBuffered(size_t n) {
    std::lock_guard lock(mu_);
    buffered_ = n;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds d = std::chrono::milliseconds(90000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return pred(messages_); });
  }
  bool waitForCount(size_t n) {
    return waitFor([n](const std::vector<std::string>& m) { return m.size() >= n; });
  }

 private:
  mutable std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  size_t buffered_ = 0;
};

struct Decoded {
  std::int64_t type = 0;
  json::Json payload;
};
inline Decoded decoded(const std::string& message) {
  auto env = decodeEnvelope(message);
  if (!env) return {};
  return Decoded{env->type, json::Json::parse(env->payload, nullptr, false)};
}

// The texts carried by recorded messages: whole ones, and chunked ones once complete.
inline std::vector<std::string> textsOf(const std::vector<std::string>& messages) {
  std::vector<std::string> texts;
  std::string id, assembled;
  for (const std::string& m : messages) {
    Decoded d = decoded(m);
    if (d.type == msg::kClipboardData) {
      texts.push_back(d.payload["Text"].get<std::string>());
    } else if (d.type == msg::kClipboardDataChunk) {
      if (d.payload["TransferId"] != id) assembled.clear();
      id = d.payload["TransferId"];
      assembled += *base64Decode(d.payload["Data"].get<std::string>());
      if (d.payload["ChunkIndex"].get<int>() + 1 == d.payload["TotalChunks"].get<int>())
        texts.push_back(json::Json::parse(assembled)["Text"].get<std::string>());
    }
  }
  return texts;
}

// True when the last message finishes a text (a whole one or the last chunk).
inline bool endsText(const std::vector<std::string>& messages) {
  if (messages.empty()) return false;
  Decoded d = decoded(messages.back());
  if (d.type == msg::kClipboardData) return true;
  return d.type == msg::kClipboardDataChunk &&
         d.payload["ChunkIndex"].get<int>() + 1 == d.payload["TotalChunks"].get<int>();
}

// Envelopes of type 43 that carry `payload` in pieces of `piece` bytes, as a viewer would.
inline std::vector<std::string> chunkEnvelopes(const std::string& payload, const std::string& id,
                                               size_t piece = 30720) {
  std::vector<std::string> out;
  const size_t count = (payload.size() + piece - 1) / piece;
  for (size_t i = 0; i < count; i++) {
    json::OrderedJson c;
    c["TransferId"] = id;
    c["ChunkIndex"] = i;
    c["TotalChunks"] = count;
    c["Data"] = base64Encode(payload.substr(i * piece, piece));
    out.push_back(wrap(msg::kClipboardDataChunk, c));
  }
  return out;
}

class SyncRig {
 public:
  explicit SyncRig(bool allowClip = true, bool allowFiles = false)
      : clipboard(std::make_shared<FakeClipboard>()), sink(std::make_shared<RecordingSink>()) {
    chan.attach(sink);
    SessionLink link;
    link.admitted = [this] { return admitted.load(); };
    link.clipboard = &chan;
    ClipboardTiming timing;
    timing.poll = std::chrono::milliseconds(5);
    sync = std::make_unique<ClipboardSync>(clipboard, link, allowClip, allowFiles, timing);
  }
  ~SyncRig() { sync->Stop(); }

  // Returns once the watcher has looked at the clipboard again since this call and acted on what
  // it saw: every change made before is judged (and a started watcher has its starting point).
  void settle() const { ASSERT_TRUE(clipboard->waitPolls(2)) << "the watcher does not poll"; }
  // For checks that something does not happen: time for the sender to send what it should not.
  static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
  // The watcher has judged every change so far, and anything it wrongly queued has had time to go.
  void quiet() const {
    settle();
    pause();
  }

  std::atomic<bool> admitted{true};
  std::shared_ptr<FakeClipboard> clipboard;
  std::shared_ptr<RecordingSink> sink;
  Dchan chan{"clipboard"};
  std::unique_ptr<ClipboardSync> sync;
};

}  // namespace ov::testing
