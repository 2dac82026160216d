#pragma once
// A "files" channel that records what the service sends, a clock the test moves, temporary
// folders and small helpers to speak the channel's messages.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "base/text.h"
#include "session/dchan.h"
#include "session/protocol.h"
#include "transfer/files.h"

#include "manual_time.h"

namespace ov::testing {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;  // keeps the order keys arrive in

// One message as the viewer reads it.
struct Sent {
  std::int64_t type = 0;
  json payload;
};

// Records whole messages; its buffered amount can be set; `onMessage` runs for each one (the
// viewer's reaction, e.g. acknowledging chunks).
class RecordingSink : public MessageSink {
 public:
  Error sendMessage(std::string_view bytes) override {
    std::function<void(const Sent&)> hook;
    Sent s;
    {
      std::lock_guard lock(mu_);
      auto env = decodeEnvelope(bytes);
      if (!env) return Error("not an envelope");
      s = Sent{env->type, json::parse(env->payload)};
      if (slim && s.type == 15) {  // keep the count and a digest of the bytes, not the bytes
        auto data = base64Decode(s.payload["Data"].get<std::string>());
        slimBytes += data->size();
        slimHash.update(*data);
        s.payload["Data"] = "";
      }
      messages_.push_back(s);
      hook = onMessage_;
      cv_.notify_all();
    }
    if (hook) hook(s);
    return {};
  }
  size_t bufferedAmount() const override { return buffered_.load(); }
  // Set before the first message: chunk data is only counted and hashed.
  bool slim = false;
  size_t slimBytes = 0;       // guarded by mu_ once running
  transfer::Sha256 slimHash;  // guarded by mu_ once running
  void setBuffered(size_t n) { buffered_.store(n); }
  void onMessage(std::function<void(const Sent&)> fn) {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(fn);
  }
  std::vector<Sent> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<Sent> ofType(std::int64_t type) const {
    std::vector<Sent> out;
    for (auto& m : messages())
      if (m.type == type) out.push_back(m);
    return out;
  }
  bool waitFor(const std::function<bool(const std::vector<Sent>&)>& pred,
               std::chrono::milliseconds d = 10000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return pred(messages_); });
  }
  // Waits for a message of `type`; true when one came.
  bool waitType(std::int64_t type, size_t count = 1, std::chrono::milliseconds d = 10000ms) {
    return waitFor(
        [&](const std::vector<Sent>& ms) {
          size_t n = 0;
          for (auto& m : ms)
            n += m.type == type;
          return n >= count;
        },
        d);
  }

 private:
  mutable std::mutex mu_;  // guards messages_ and onMessage_
  std::condition_variable cv_;
  std::vector<Sent> messages_;
  std::function<void(const Sent&)> onMessage_;
  std::atomic<size_t> buffered_{0};
};

// A temporary folder removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ov-transfer-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in a folder, sorted.
inline std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// Deterministic bytes.
inline std::string patternBytes(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

inline std::string sha256Hex(std::string_view bytes) {
  transfer::Sha256 h;
  h.update(bytes);
  return transfer::upperHex(h.finish());
}

// One service over a recording channel, with a driven clock and fast timings.
struct Rig {
  TempDir tmp;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Dchan files{"files"};
  ManualTime clock;
  std::atomic<bool> admitted{true};
  std::mutex noticeMu;
  std::vector<std::string> notices;
  std::shared_ptr<transfer::Transfers> t;

  explicit Rig(std::function<void(transfer::TransfersOptions&)> tweak = nullptr) {
    files.attach(sink);
    std::filesystem::create_directories(tmp / "Downloads");
    transfer::TransfersOptions o;
    o.link.admitted = [this] { return admitted.load(); };
    o.link.files = &files;
    o.link.allowFiles = true;
    o.link.allowClip = true;
    o.link.notice = [this](const std::string& text) {
      std::lock_guard lock(noticeMu);
      notices.push_back(text);
    };
    o.drives = [] { return std::vector<std::string>{"/home/u", "/"}; };
    o.defaultUploadDir = [this] { return tmp / "Downloads/RC"; };
    o.time = &clock;
    o.janitorPeriod = 1h;  // tests run the janitor's pass themselves unless they say otherwise
    o.pollSlice = 2ms;
    if (tweak) tweak(o);
    t = transfer::Transfers::create(std::move(o));
  }
  // Closes the service and waits until its tasks (janitor, browses, downloads) have let go of
  // it, since they reach back into this rig's channel, clock and flags.
  ~Rig() {
    t->Close();
    for (int i = 0; i < 10000 && t.use_count() > 1; ++i)
      std::this_thread::sleep_for(1ms);
  }

  void deliver(std::int64_t type, const json& payload) {
    t->Handle(wrapJson(type, payload.dump()));
  }
};

// A header record with the usual fields.
inline json header(const std::string& id, const std::string& name, std::int64_t total,
                   std::int64_t chunks) {
  return json{{"TransferId", id},
              {"FileName", name},
              {"TotalBytes", total},
              {"TotalChunks", chunks},
              {"Sha256", nullptr},
              {"IsCompressed", false},
              {"DestinationDirectory", nullptr},
              {"ChunkCompression", false},
              {"Overwrite", false},
              {"ResumeKey", nullptr},
              {"StartChunkIndex", 0}};
}

inline json chunkJson(const std::string& id, std::int64_t index, std::string_view data,
                      bool compressed = false) {
  return json{{"TransferId", id},
              {"ChunkIndex", index},
              {"Data", base64Encode(data)},
              {"IsCompressed", compressed}};
}

}  // namespace ov::testing
