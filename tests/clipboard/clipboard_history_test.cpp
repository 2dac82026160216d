// What the clipboard service tells the session's history: how many texts went each way, counted
// only when they arrived, never what they said.
#include <gtest/gtest.h>

#include "clipboard_harness.h"
#include "session/history.h"

namespace ov {
namespace {

using testing::RecordingSink;
using testing::textsOf;

std::string textEnvelope(const std::string& text) {
  json::OrderedJson r;
  r["Text"] = text;
  return wrap(msg::kClipboardText, r);
}

struct CountingRig {
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<history::SessionActivity> activity = std::make_shared<history::SessionActivity>(
      true, "tech@example.com", std::chrono::system_clock::now());
  std::atomic<bool> admitted{true};
  Dchan chan{"clipboard"};
  std::unique_ptr<ClipboardSync> sync;

  CountingRig() {
    chan.attach(sink);
    SessionLink link;
    link.admitted = [this] { return admitted.load(); };
    link.clipboard = &chan;
    link.activity = activity;
    ClipboardTiming timing;
    timing.poll = std::chrono::milliseconds(5);
    sync = std::make_unique<ClipboardSync>(clipboard, link, true, false, timing);
  }
  ~CountingRig() { sync->Stop(); }
  void settle() const { ASSERT_TRUE(clipboard->waitPolls(2)); }
};

TEST(ClipboardHistory, TextsAreCountedEachWayOnlyWhenTheyArrived) {
  CountingRig rig;
  rig.sync->Start();
  rig.settle();

  // From the technician: a text written, one the clipboard refused, one that is not UTF-8.
  rig.sync->Handle(textEnvelope("from the viewer"));
  rig.clipboard->failWrites(Error("the clipboard is in use by another program"));
  rig.sync->Handle(textEnvelope("refused by the clipboard"));
  rig.clipboard->failWrites(Error());
  rig.sync->Handle("{\"Type\":12,\"Payload\":\"{\\\"Text\\\":\\\"a\xFF\\\"}\"}");

  // To the technician: a copy sent, then one made while the session may not send.
  rig.settle();
  rig.clipboard->copyText("copied here");
  ASSERT_TRUE(rig.sink->waitForCount(1));
  rig.settle();
  rig.admitted = false;
  rig.clipboard->copyText("not sent");
  rig.settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rig.sync->Stop();

  EXPECT_EQ(textsOf(rig.sink->messages()), std::vector<std::string>{"copied here"});
  auto record = rig.activity->take({}, std::chrono::system_clock::now(), "Session ended.");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->clipboard.textsFromTechnician, 1);
  EXPECT_EQ(record->clipboard.textsToTechnician, 1);
  EXPECT_EQ(record->clipboard.fileListsFromTechnician, 0);
  EXPECT_EQ(record->clipboard.fileListsToTechnician, 0);
  // Counts only: the texts themselves are nowhere in the record.
  const std::string line = history::recordLine(*record);
  for (const char* text : {"from the viewer", "copied here", "refused", "not sent"})
    EXPECT_EQ(line.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace ov
