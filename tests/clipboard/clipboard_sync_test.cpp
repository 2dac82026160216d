// ClipboardSync with the in-memory clipboard and a recording channel.

#include "clipboard/clipboard_sync.h"

#include <gtest/gtest.h>

#include "clipboard/assembler.h"
#include "clipboard_harness.h"
#include "transfer/util.h"

namespace ov {
namespace {

using testing::chunkEnvelopes;
using testing::decoded;
using testing::SyncRig;
using testing::textsOf;

std::string textEnvelope(const std::string& text) {
  json::OrderedJson r;
  r["Text"] = text;
  return wrap(msg::kClipboardText, r);
}

// The full form, with absent formats as explicit nulls. The chunk test works out the expected
// number of chunks from the length of this string, so it must match what the sender splits, byte
// for byte.
std::string dataPayload(const std::string& text) {
  json::OrderedJson r;
  r["Text"] = text;
  r["Html"] = nullptr;
  r["Rtf"] = nullptr;
  r["Image"] = nullptr;
  return json::dump(r);
}

transfer::Digest sha256(std::string_view bytes) {
  transfer::Sha256 h;
  h.update(bytes);
  return h.finish();
}

// ---- the assembler ----

TEST(ClipboardAssembler, Table) {
  struct Chunk {
    std::string id;
    std::int64_t index, total;
    std::string data;
  };
  // 49152 bytes is 48 KiB, the largest decoded chunk the assembler takes.
  const std::string big(49152, 'b'), tooBig(49153, 'b');
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    std::optional<std::string> result;  // after the last chunk
  };
  // Each case feeds one assembler in order. In "repeat then rest" the first "a" is kept, the
  // repeated index 0 with "z" is ignored, and "b" completes "ab". In "other count drops" the total
  // of 3 discards the half begun with 2, so the final piece finds no "a" to join.
  const Case cases[] = {
      {"single", {{"t", 0, 1, "abc"}}, "abc"},
      {"out of order", {{"t", 1, 2, "cd"}, {"t", 0, 2, "ab"}}, "abcd"},
      {"empty chunk counts", {{"t", 0, 2, ""}, {"t", 1, 2, "x"}}, "x"},
      {"largest chunk", {{"t", 0, 1, big}}, big},
      {"chunk one byte too large", {{"t", 0, 1, tooBig}}, std::nullopt},
      {"no id", {{"", 0, 1, "a"}}, std::nullopt},
      {"zero chunks", {{"t", 0, 0, "a"}}, std::nullopt},
      {"1367 chunks", {{"t", 0, 1367, "a"}}, std::nullopt},
      {"1366 chunks accepted", {{"t", 0, 1366, "a"}}, std::nullopt},
      {"negative index", {{"t", -1, 2, "a"}}, std::nullopt},
      {"index past the end", {{"t", 2, 2, "a"}}, std::nullopt},
      {"repeat does not complete", {{"t", 0, 2, "a"}, {"t", 0, 2, "a"}}, std::nullopt},
      {"repeat then rest", {{"t", 0, 2, "a"}, {"t", 0, 2, "z"}, {"t", 1, 2, "b"}}, "ab"},
      {"new id drops the half", {{"t", 0, 2, "a"}, {"u", 0, 1, "x"}}, "x"},
      {"new id, old rest ignored",
       {{"t", 0, 2, "a"}, {"u", 0, 2, "x"}, {"t", 1, 2, "b"}},
       std::nullopt},
      {"other count drops", {{"t", 0, 2, "a"}, {"t", 1, 3, "b"}, {"t", 1, 2, "b"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClipboardAssembler a;
    // Holds just what the latest add returned, so a case checks the outcome of its final chunk.
    std::optional<std::string> last;
    for (const Chunk& ch : c.chunks)
      last = a.add(ch.id, ch.index, ch.total, ch.data);
    EXPECT_EQ(last, c.result);
  }
}

TEST(ClipboardAssembler, SixtyFourMebibytesAtMost) {
  ClipboardAssembler a;
  const std::string piece(49152, 'p');
  // In bytes, 1366 × 49152 = 67141632, which is 32768 over the limit of 67108864, while 1365
  // pieces stay 16384 under it. The chunk count alone is therefore acceptable and the size check
  // has to catch the last piece.
  const std::int64_t total = 1366;  // 1366 × 48 KiB is just over 64 MiB
  std::optional<std::string> last;
  for (std::int64_t i = 0; i < total; i++) {
    last = a.add("t", i, total, piece);
    // Idle straight after an add means that nothing is being assembled any more, so further pieces
    // would only start again.
    if (a.idle()) break;
  }
  EXPECT_EQ(last, std::nullopt);
  EXPECT_TRUE(a.idle()) << "the oversized assembly was dropped";
}

// ---- host to viewer ----

TEST(ClipboardSync, EnvelopeOfSixtyThousandBytesGoesWholeOneMoreInChunks) {
  // The size of an envelope around an empty text. The letter "a" needs no JSON escape, so each one
  // adds exactly one byte and the text length can be chosen to hit the limit or pass it by one.
  const size_t overhead = clipboardDataEnvelope("").size();
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    SyncRig rig;
    rig.sync->Start();
    // The poller must take in its starting state before the copy; otherwise the text could count
    // as already there at the start and would not be sent.
    rig.settle();
    const std::string text(kMaxClipboardEnvelopeBytes - overhead + extra, 'a');
    rig.clipboard->copyText(text);
    // textsOf gives complete texts, so in the chunked round this waits for the final chunk too.
    ASSERT_TRUE(rig.sink->waitFor([](auto& m) { return textsOf(m).size() == 1; }));
    const auto ms = rig.sink->messages();
    EXPECT_EQ(textsOf(ms)[0], text);
    if (extra == 0) {
      ASSERT_EQ(ms.size(), 1u);
      EXPECT_EQ(ms[0].size(), kMaxClipboardEnvelopeBytes);
      EXPECT_EQ(decoded(ms[0]).type, msg::kClipboardData);
    } else {
      const size_t payload = dataPayload(text).size();
      // Division rounded up: a payload of 59950 bytes gives (59950 + 30719) / 30720 = 2 chunks.
      ASSERT_EQ(ms.size(), (payload + 30719) / 30720);
      for (size_t i = 0; i < ms.size(); i++) {
        auto d = decoded(ms[i]);
        EXPECT_EQ(d.type, msg::kClipboardDataChunk);
        EXPECT_EQ(d.payload["ChunkIndex"], i);
        const size_t piece = base64Decode(d.payload["Data"].get<std::string>())->size();
        // Every chunk but the last is full. For 59950 bytes the pieces are 30720 and 29230.
        EXPECT_EQ(piece, i + 1 < ms.size() ? 30720 : payload - 30720 * i);
        // Base64 turns 30720 bytes into 40960 characters, which leaves room for the envelope
        // around them.
        EXPECT_LE(ms[i].size(), kMaxClipboardEnvelopeBytes);
      }
    }
  }
}

TEST(ClipboardSync, TenMebibyteTextIsTheLargestSentAndApplied) {
  const std::string largest(kMaxClipboardTextBytes, 'z');
  const std::string tooLarge = largest + "z";

  SyncRig host;
  host.sync->Start();
  host.settle();
  host.clipboard->copyText(tooLarge);
  host.settle();
  host.clipboard->copyText(largest);
  // As many chunks as the largest text's record takes, and nothing after them; the viewer's side
  // below assembles them into that text, once. Nothing of the text that is too large was sent:
  // its chunks would be more messages, or leave the viewer without the largest text.
  const size_t chunks =
      (dataPayload(largest).size() + kClipboardChunkBytes - 1) / kClipboardChunkBytes;
  ASSERT_TRUE(host.sink->waitForCount(chunks));
  SyncRig::pause();
  const auto sent = host.sink->messages();
  ASSERT_EQ(sent.size(), chunks);

  // The received whole is judged by its digest: one pass over 10 MiB, and a failure prints 32
  // bytes rather than the text.
  SyncRig viewerSide;
  for (const std::string& m : sent)
    viewerSide.sync->Handle(m);
  ASSERT_TRUE(viewerSide.clipboard->text());
  EXPECT_EQ(sha256(*viewerSide.clipboard->text()), sha256(largest));
  EXPECT_EQ(viewerSide.clipboard->writes(), 1);
  for (const std::string& m : chunkEnvelopes(dataPayload(tooLarge), "big"))
    viewerSide.sync->Handle(m);
  EXPECT_EQ(viewerSide.clipboard->writes(), 1) << "one byte more is not written";
}

TEST(ClipboardSync, WhatIsOnTheClipboardAtStartIsNotSent) {
  SyncRig rig;
  rig.clipboard->copyText("before");
  rig.sync->Start();
  rig.settle();
  rig.clipboard->copyText("after");
  ASSERT_TRUE(rig.sink->waitForCount(1));
  rig.quiet();
  EXPECT_EQ(textsOf(rig.sink->messages()), std::vector<std::string>{"after"});
}

TEST(ClipboardSync, ReceivedTextIsNotEchoedByNumberOrContent) {
  SyncRig rig;
  rig.sync->Start();
  rig.settle();
  rig.sync->Handle(textEnvelope("from the viewer"));
  EXPECT_EQ(rig.clipboard->text(), "from the viewer");
  rig.settle();
  rig.clipboard->copyText("from the viewer");  // another program sets the same text again
  rig.quiet();
  EXPECT_TRUE(rig.sink->messages().empty());
  rig.clipboard->copyText("mine");
  ASSERT_TRUE(rig.sink->waitForCount(1));
  EXPECT_EQ(textsOf(rig.sink->messages()), std::vector<std::string>{"mine"});
}

TEST(ClipboardSync, SameTextTwiceIsSentOnceAnOlderOneReCopiedAfterAReceivedOneAgain) {
  SyncRig rig;
  rig.sync->Start();
  rig.settle();
  rig.clipboard->copyText("A");
  ASSERT_TRUE(rig.sink->waitForCount(1));
  rig.clipboard->copyText("A");
  rig.quiet();
  EXPECT_EQ(rig.sink->messages().size(), 1u);

  rig.sync->Handle(textEnvelope("B"));
  rig.settle();
  rig.clipboard->copyText("A");
  ASSERT_TRUE(rig.sink->waitForCount(2));
  EXPECT_EQ(textsOf(rig.sink->messages()), (std::vector<std::string>{"A", "A"}));

  // And the viewer's text, copied again on the host after ours, is news to the viewer.
  rig.clipboard->copyText("B");
  ASSERT_TRUE(rig.sink->waitForCount(3));
  EXPECT_EQ(textsOf(rig.sink->messages()).back(), "B");
}

TEST(ClipboardSync, NewerCopyStopsAChunkedSendAfterItsCurrentChunk) {
  SyncRig rig;
  rig.sink->setBuffered(2u << 20);  // the channel is full: the sender waits before chunk 0
  rig.sync->Start();
  rig.settle();
  const std::string first(200000, 'f');
  rig.clipboard->copyText(first);
  rig.settle();
  rig.clipboard->copyText("second");
  rig.settle();
  rig.sink->setBuffered(0);
  ASSERT_TRUE(rig.sink->waitFor([](auto& m) { return !textsOf(m).empty(); }));
  rig.quiet();
  const auto ms = rig.sink->messages();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(decoded(ms[0]).type, msg::kClipboardDataChunk);
  EXPECT_EQ(decoded(ms[0]).payload["ChunkIndex"], 0);
  EXPECT_EQ(textsOf(ms), std::vector<std::string>{"second"});
}

TEST(ClipboardSync, ChunksOfTwoTextsNeverInterleave) {
  SyncRig rig;
  rig.sync->Start();
  rig.settle();
  // Each text takes four chunks, enough for a mix of the two transfers to show.
  const std::string a(100000, 'a'), b(100000, 'b');
  rig.clipboard->copyText(a);
  rig.clipboard->copyText(b);  // may or may not be seen apart from the first
  ASSERT_TRUE(rig.sink->waitFor([&](auto& m) {
    auto t = textsOf(m);
    return !t.empty() && t.back() == b;
  }));
  std::vector<std::string> ids;
  for (const std::string& m : rig.sink->messages()) {
    const std::string id = decoded(m).payload["TransferId"];
    // Runs of the same id are collapsed, so chunks a, a, b, b leave a, b, while an interleaved a,
    // b, a keeps a twice.
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  }
  std::vector<std::string> unique = ids;
  // std::unique finds equal neighbours only, so the ids are sorted first; a repeated id then means
  // that its transfer was resumed.
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end())
      << "a transfer resumed after another began";
}

TEST(ClipboardSync, FilesNotAllowedAFileCopySendsOnlyItsText) {
  SyncRig rig(true, false);
  rig.sync->Start();
  rig.settle();
  rig.clipboard->copyFiles({"/tmp/one"}, "/tmp/one");
  ASSERT_TRUE(rig.sink->waitForCount(1));
  rig.quiet();
  const auto ms = rig.sink->messages();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(decoded(ms[0]).type, msg::kClipboardData);
  EXPECT_EQ(textsOf(ms), std::vector<std::string>{"/tmp/one"});

  rig.clipboard->copyFiles({"/tmp/two"});  // no text beside the list: nothing to send
  rig.quiet();
  EXPECT_EQ(rig.sink->messages().size(), 1u);
}

TEST(ClipboardSync, NothingMovesWithoutPermissionOrAdmission) {
  SyncRig denied(false, false);
  denied.sync->Start();
  denied.clipboard->copyText("secret");
  denied.sync->Handle(textEnvelope("in"));
  SyncRig::pause();
  EXPECT_TRUE(denied.sink->messages().empty());
  EXPECT_EQ(denied.clipboard->text(), "secret");
  EXPECT_EQ(denied.clipboard->polls(), 0u) << "a denied clipboard is not even watched";

  SyncRig notAdmitted;
  notAdmitted.sync->Start();
  notAdmitted.settle();
  notAdmitted.admitted = false;
  notAdmitted.clipboard->copyText("skipped");
  notAdmitted.settle();
  notAdmitted.admitted = true;
  notAdmitted.quiet();
  EXPECT_TRUE(notAdmitted.sink->messages().empty()) << "a skipped change is not sent later";
}

// ---- viewer to host ----

TEST(ClipboardSync, IncomingMessagesTable) {
  json::OrderedJson objPayload;
  objPayload["Type"] = 12;
  // Here the payload is a nested object instead of a string holding JSON, a shape that must be
  // refused.
  objPayload["Payload"] = json::OrderedJson{{"Text", "x"}};
  struct Case {
    const char* what;
    std::vector<std::string> messages;
    std::optional<std::string> written;
  };
  // An absent result means nothing was written, which differs from an empty text: a text that
  // begins with NUL is cut to "" and written, while one that arrives empty is ignored. The strings
  // with NUL are built with an explicit length, as a plain literal would end at the NUL. Type 43
  // is a chunk, and a broken one must leave the clipboard alone.
  const Case cases[] = {
      {"type 12", {textEnvelope("hello")}, "hello"},
      {"type 13", {wrapJson(13, R"({"Text":"data","Html":"<b>x</b>","Image":"AAAA"})")}, "data"},
      {"type 13 without text", {wrapJson(13, R"({"Text":null,"Html":"<b>x</b>"})")}, std::nullopt},
      {"keys in any case", {R"({"type":12,"payload":"{\"text\":\"lower\"}"})"}, "lower"},
      {"cut at NUL", {textEnvelope(std::string("ab\0cd", 5))}, "ab"},
      {"starts with NUL", {textEnvelope(std::string("\0cd", 3))}, ""},
      {"empty", {textEnvelope("")}, std::nullopt},
      {"invalid UTF-8",
       {"{\"Type\":12,\"Payload\":\"{\\\"Text\\\":\\\"a\xFF\\\"}\"}"},
       std::nullopt},
      {"invalid UTF-8 in chunks", chunkEnvelopes("{\"Text\":\"a\xFF\"}", "id"), std::nullopt},
      {"payload as object", {json::dump(objPayload)}, std::nullopt},
      {"not JSON", {"{\"Type\":12,"}, std::nullopt},
      {"bad payload", {wrapJson(12, "{\"Text\":5}")}, std::nullopt},
      {"chunks", chunkEnvelopes(dataPayload("chunked text"), "id", 5), "chunked text"},
      {"bad base64",
       {wrapJson(43, R"({"TransferId":"t","ChunkIndex":0,"TotalChunks":1,"Data":"@@"})")},
       std::nullopt},
      {"other type", {wrapJson(22, R"({"Text":"x"})")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig for each case keeps an earlier write from passing as this one's. Start is not
    // called, since Handle does not need the poller.
    SyncRig rig;
    for (const std::string& m : c.messages)
      rig.sync->Handle(m);
    EXPECT_EQ(rig.clipboard->text(), c.written);
  }
}

TEST(ClipboardSync, FailedWriteChangesNothing) {
  SyncRig rig;
  rig.sync->Start();
  rig.settle();
  // A received text may be remembered as the viewer's only once its write has succeeded. If it
  // were remembered too early, the host's own copy of "lost" below would be held back as an echo.
  rig.clipboard->failWrites(Error("the clipboard is in use by another program"));
  rig.sync->Handle(textEnvelope("lost"));
  EXPECT_EQ(rig.clipboard->text(), std::nullopt);
  // An empty Error stands for success, so writes work again from here.
  rig.clipboard->failWrites(Error());
  rig.clipboard->copyText("lost");  // not ours: it was never written for the viewer
  ASSERT_TRUE(rig.sink->waitForCount(1));
  EXPECT_EQ(textsOf(rig.sink->messages()), std::vector<std::string>{"lost"});
}

}  // namespace
}  // namespace ov
