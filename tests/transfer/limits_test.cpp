// Bounded work: a flood of folder requests keeps the host's threads and memory bounded, every
// request is answered or refused, and the host still answers right after; the work lane and
// the timed lookups on their own.

#include <gtest/gtest.h>

#include <map>

#include "harness.h"
#include "transfer/work.h"

namespace ov::testing {
namespace {

using transfer::WorkLane;

#if defined(__SANITIZE_ADDRESS__)
#define OV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OV_UNDER_ASAN 1
#endif
#endif
#ifdef OV_UNDER_ASAN
// AddressSanitizer keeps freed blocks in its quarantine (256 MB) before it reuses them.
constexpr long kAllocatorSlackKb = 300 * 1024;
#else
constexpr long kAllocatorSlackKb = 0;
#endif

// A field of /proc/self/status in its own unit (kB for memory).
long statusField(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Keeps only who was answered and how, so the test's own memory stays small.
class ReplyCounter : public MessageSink {
 public:
  Error sendMessage(std::string_view bytes) override {
    auto env = decodeEnvelope(bytes);
    if (!env) return Error("not an envelope");
    json p = json::parse(env->payload);
    std::lock_guard lock(mu_);
    Reply& r = replies_[p.value("RequestId", std::string())];
    r.type = env->type;
    r.count += 1;
    r.success = p.value("Success", false);
    r.error = p["Error"].is_string() ? p["Error"].get<std::string>() : "";
    cv_.notify_all();
    return {};
  }
  size_t bufferedAmount() const override { return 0; }

  struct Reply {
    std::int64_t type = 0;
    int count = 0;
    bool success = false;
    std::string error;
  };
  bool waitFor(size_t n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return replies_.size() >= n; });
  }
  bool waitFor(const std::string& id, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return replies_.count(id) != 0; });
  }
  std::map<std::string, Reply> replies() const {
    std::lock_guard lock(mu_);
    return replies_;
  }

 private:
  mutable std::mutex mu_;  // guards replies_
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
};

TEST(TransferLimits, AFloodOfBrowsesStaysBoundedAndEveryRequestIsAnswered) {
  TempDir tmp;
  const std::string big = tmp / "big";
  std::filesystem::create_directory(big);
  for (int i = 0; i < 20000; ++i) {
    const std::string name = big + "/file-with-a-longish-name-" + std::to_string(i) + ".txt";
    close(open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  }
  auto counter = std::make_shared<ReplyCounter>();
  Dchan files{"files"};
  files.attach(counter);
  transfer::TransfersOptions o;
  o.link.admitted = [] { return true; };
  o.link.files = &files;
  o.link.allowFiles = true;
  o.drives = [] { return std::vector<std::string>{"/"}; };
  o.janitorPeriod = 1h;
  auto t = transfer::Transfers::create(std::move(o));

  const long threadsBefore = statusField("Threads");
  const long peakBefore = statusField("VmHWM");
  std::atomic<bool> sampling{true};
  std::atomic<long> threadsPeak{0};
  std::jthread sampler([&] {
    while (sampling.load()) {
      threadsPeak.store(std::max(threadsPeak.load(), statusField("Threads")));
      std::this_thread::sleep_for(1ms);
    }
  });
  const int kRequests = 400;
  for (int i = 0; i < kRequests; ++i) {
    json r{{"RequestId", "b" + std::to_string(i)}, {"Path", big}};
    t->Handle(wrapJson(34, r.dump()));
  }
  ASSERT_TRUE(counter->waitFor(kRequests, 120000ms)) << counter->replies().size();
  // The host answers the next request at once: a drive list, then a browse of its own.
  t->Handle(wrapJson(36, json{{"RequestId", "ping"}}.dump()));
  EXPECT_TRUE(counter->waitFor("ping", 10000ms));
  t->Handle(wrapJson(34, json{{"RequestId", "after"}, {"Path", tmp.path()}}.dump()));
  EXPECT_TRUE(counter->waitFor("after", 10000ms));
  sampling = false;
  sampler.join();
  const long peakAfter = statusField("VmHWM");

  int listed = 0, refused = 0;
  for (int i = 0; i < kRequests; ++i) {
    const auto replies = counter->replies();
    auto it = replies.find("b" + std::to_string(i));
    ASSERT_NE(it, replies.end()) << "request " << i << " was never answered";
    EXPECT_EQ(it->second.type, 35);
    EXPECT_EQ(it->second.count, 1) << i;
    if (it->second.success) {
      ++listed;
      EXPECT_NE(it->second.error.find("of 20000 items are shown"), std::string::npos);
    } else {
      ++refused;
      EXPECT_EQ(it->second.error, std::string(transfer::texts::kBusy));
    }
  }
  EXPECT_TRUE(counter->replies()["after"].success);
  std::printf(
      "browse flood: %d listed, %d refused; threads %ld before, %ld at most (sampler "
      "included); peak RSS %ld kB before, %ld kB after\n",
      listed, refused, threadsBefore, threadsPeak.load(), peakBefore, peakAfter);
  // Four browses at a time plus their short lookups and the sampler, never one per request.
  EXPECT_LE(threadsPeak.load() - threadsBefore, 2 * transfer::kBrowseWorkers + 4);
  EXPECT_GE(listed, transfer::kBrowseWorkers);
  // Was 2 GB with a thread per request.
  EXPECT_LT(peakAfter - peakBefore, 200 * 1024 + kAllocatorSlackKb);
  t->Close();
}

// Jobs that wait until the test lets them go, and count how many run at once.
struct Gate {
  std::mutex mu;  // guards open, running, most
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int most = 0;
  void job() {
    std::unique_lock lock(mu);
    running += 1;
    most = std::max(most, running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    running -= 1;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool waitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return running == n; });
  }
};

TEST(TransferLimits, AWorkLaneRunsAFewQueuesSomeAndRefusesTheRest) {
  struct Case {
    size_t workers, waiting;
    int submitted;
  } cases[] = {{4, 64, 400}, {1, 0, 3}, {2, 3, 5}};
  for (const auto& c : cases) {
    Gate gate;
    std::atomic<int> done{0};
    WorkLane lane("test lane", c.workers, c.waiting);
    int accepted = 0;
    for (int i = 0; i < c.submitted; ++i)
      accepted += lane.submit([&] {
        gate.job();
        done += 1;
      });
    const int room = static_cast<int>(c.workers + c.waiting);
    EXPECT_EQ(accepted, std::min(room, c.submitted)) << c.workers << "/" << c.waiting;
    ASSERT_TRUE(gate.waitRunning(static_cast<int>(c.workers)));
    EXPECT_EQ(lane.pending(), static_cast<size_t>(accepted));
    gate.release();
    for (int i = 0; i < 5000 && done.load() < accepted; ++i)
      std::this_thread::sleep_for(2ms);
    EXPECT_EQ(done.load(), accepted);
    EXPECT_EQ(gate.most, static_cast<int>(c.workers));
    for (int i = 0; i < 5000 && lane.pending() != 0; ++i)
      std::this_thread::sleep_for(2ms);
    EXPECT_EQ(lane.pending(), 0u);
  }
}

TEST(TransferLimits, AFailingJobIsLoggedAndCloseDropsTheWaitingOnes) {
  Gate gate;
  std::atomic<int> done{0};
  WorkLane lane("test lane", 1, 8);
  ASSERT_TRUE(lane.submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(lane.submit([&] { gate.job(); }));
  ASSERT_TRUE(gate.waitRunning(1));  // the worker went on after the failure
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(lane.submit([&, held] { done += 1; }));
  EXPECT_EQ(held.use_count(), 4);
  lane.close();
  EXPECT_EQ(held.use_count(), 1);  // the waiting jobs are gone with what they held
  EXPECT_FALSE(lane.submit([&] { done += 1; }));
  gate.release();
  for (int i = 0; i < 5000 && lane.pending() != 0; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(done.load(), 0);
}

TEST(TransferLimits, ALookupThatHangsIsGivenUpAndNotStartedAgainWhileStuck) {
  auto release = std::make_shared<Signal>();
  std::atomic<int> started{0};
  auto hang = [release, &started] {
    started += 1;
    release->wait();
  };
  EXPECT_FALSE(transfer::answersWithin("/stuck", 100ms, hang));
  // Still stuck: refused at once, no second helper.
  EXPECT_FALSE(transfer::answersWithin("/stuck", 10s, hang));
  EXPECT_EQ(started.load(), 1);
  // Other paths are looked at as usual.
  EXPECT_TRUE(transfer::answersWithin("/other", 10s, [] {}));
  release->raise();
  bool again = false;
  for (int i = 0; i < 500 && !again; ++i) {
    again = transfer::answersWithin("/stuck", 10s, [] {});
    if (!again) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(again);  // once the helper returned, the path is asked again

  auto found = transfer::lookWithin("/dev/null", 10s, true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->error, 0);
  EXPECT_TRUE(S_ISCHR(found->st.st_mode));
  EXPECT_EQ(found->resolved, "/dev/null");
}

}  // namespace
}  // namespace ov::testing
