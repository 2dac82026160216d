// A history on a disk that hangs (writes to paths named "ov-stuck-disk" are held by the preloaded
// shim, as on a dead network share): the session's ending does not wait for it, the log says so
// once, and the record arrives whole when the disk answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "platform/fake/fake_peer.h"
#include "session/history.h"
#include "session/session.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class QuietHub final : public Signaler {
 public:
  Error Send(std::string_view, HubArgs) override { return {}; }
  Result<json::RawJson> InvokeTimeoutRaw(Duration, std::string_view method, HubArgs) override {
    if (method == "CloseSession") closes.fetch_add(1);
    if (method == "VelloqTurnConfig")
      return json::RawJson{R"({"iceServers":[],"iceTransportPolicy":"all"})"};
    return json::RawJson{"true"};
  }
  std::atomic<int> closes{0};
};

class Owner final : public SessionOwner {
 public:
  bool sessionAdmitted(const RemoteSession&) override { return true; }
  void sessionEnded(const RemoteSession&, std::string_view) override {}
  void sessionNotice(std::string_view) override {}
};

TEST(HistoryStuckDisk, AHungWriteHoldsOnlyItsHelperNeverTheEnding) {
  std::string pattern = (std::filesystem::temp_directory_path() / "ov-history-XXXXXX").string();
  const std::string dir = mkdtemp(pattern.data());
  const std::string stuck = dir + "/ov-stuck-disk";
  const std::string path = stuck + "/ostrane-velloq/history.jsonl";
  ASSERT_FALSE(processLog().open(dir + "/host.log"));
  auto file =
      std::make_shared<const history::HistoryFile>(path, history::kHistoryLimitBytes, 100ms);

  auto owner = std::make_shared<Owner>();
  auto hub = std::make_shared<QuietHub>();
  fake::FakePeerFactory peers;
  SessionOptions options;
  options.peers = &peers;
  options.history = file;
  auto session = NewSession({owner, hub, 1, "viewer-1", true, true, nullptr, "tech@example.com"},
                            std::move(options));
  ASSERT_FALSE(session->Start());
  session->Close();
  // Close has returned and told the server while the disk still holds the record.
  EXPECT_EQ(hub->closes.load(), 1);
  EXPECT_EQ(readText(path), "");
  const std::string log = readText(dir + "/host.log");
  EXPECT_NE(log.find("history: the session's record was not written"), std::string::npos) << log;
  EXPECT_NE(log.find("did not answer within 100 ms"), std::string::npos) << log;

  // The helper goes on alone: the record is there, whole, once the disk answers.
  std::string text;
  for (int i = 0; i < 600 && (text = readText(path)).empty(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(text.empty()) << "the record never arrived";
  const auto listing = history::readHistory(text);
  EXPECT_TRUE(listing.notes.empty());
  ASSERT_EQ(listing.records.size(), 1u);
  EXPECT_EQ(listing.records[0].technician, "tech@example.com");
  processLog().close();

  // Renamed first: looking at the stuck names would be held again for each entry.
  std::filesystem::rename(stuck, dir + "/answered");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ov
