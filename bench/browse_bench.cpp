// Folder listings of one session: one browse of a 20,000-entry folder (names and kinds read for
// all, size and time only for the entries that fit in the reply), and a flood of 400 such
// requests answered or refused by the session's bounded work (the counters say how many of
// each, and the peak thread count seen).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "session/dchan.h"
#include "session/protocol.h"
#include "transfer/files.h"

namespace ov {
namespace {

constexpr int kEntries = 20000;

// A folder of kEntries empty files, made once for the whole run.
const std::string& bigFolder() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ov-browse-bench-XXXXXX").string();
    std::string made = mkdtemp(tmpl.data());
    for (int i = 0; i < kEntries; ++i) {
      const std::string name = made + "/file-with-a-longish-name-" + std::to_string(i) + ".txt";
      close(open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    std::atexit([] { std::filesystem::remove_all(bigFolder()); });
    return made;
  }();
  return dir;
}

long threadsNow() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

// Counts listings and refusals.
class Replies : public MessageSink {
 public:
  Error sendMessage(std::string_view bytes) override {
    auto env = decodeEnvelope(bytes);
    std::lock_guard lock(mu_);
    if (env && env->type == msg::kFileBrowseResponse) {
      const bool listed = env->payload.find("\"Success\":true") != std::string::npos;
      (listed ? listed_ : refused_) += 1;
    }
    cv_.notify_all();
    return {};
  }
  size_t bufferedAmount() const override { return 0; }
  void waitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return listed_ + refused_ >= n; });
  }
  void reset() {
    std::lock_guard lock(mu_);
    listed_ = refused_ = 0;
  }
  int listed() const {
    std::lock_guard lock(mu_);
    return listed_;
  }
  int refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  mutable std::mutex mu_;  // guards listed_ and refused_
  std::condition_variable cv_;
  int listed_ = 0;
  int refused_ = 0;
};

struct Service {
  std::shared_ptr<Replies> replies = std::make_shared<Replies>();
  Dchan files{"files"};
  std::shared_ptr<transfer::Transfers> t;
  Service() {
    files.attach(replies);
    transfer::TransfersOptions o;
    o.link.admitted = [] { return true; };
    o.link.files = &files;
    o.link.allowFiles = true;
    o.janitorPeriod = std::chrono::hours(1);
    t = transfer::Transfers::create(std::move(o));
  }
  ~Service() { t->Close(); }
};

void BM_BrowseOneBigFolder(benchmark::State& state) {
  Service s;
  const std::string& dir = bigFolder();
  for (auto _ : state)
    s.t->browse("b", dir);
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_BrowseOneBigFolder)->Unit(benchmark::kMillisecond);

void BM_BrowseFlood400(benchmark::State& state) {
  Service s;
  const std::string request =
      wrapJson(msg::kFileBrowseRequest, "{\"RequestId\":\"f\",\"Path\":\"" + bigFolder() + "\"}");
  long mostThreads = 0;
  for (auto _ : state) {
    s.replies->reset();
    for (int i = 0; i < 400; ++i) {
      s.t->Handle(request);
      mostThreads = std::max(mostThreads, threadsNow());
    }
    s.replies->waitFor(400);
  }
  state.counters["listed"] = s.replies->listed();
  state.counters["refused"] = s.replies->refused();
  state.counters["most_threads"] = static_cast<double>(mostThreads);
}
BENCHMARK(BM_BrowseFlood400)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ov

BENCHMARK_MAIN();
