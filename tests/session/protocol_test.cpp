/*
 * Pins the text form of the session's messages and the behaviour of the data channel wrapper. The
 * envelope tests check that a payload travels as a JSON string inside a JSON object, which forms
 * decode, and on which channels a message type is taken. The Dchan test follows one channel from
 * unopened through attached to detached, with a sink that records what arrives.
 */
#include "session/protocol.h"

#include <gtest/gtest.h>

#include "session/dchan.h"

namespace ov {
namespace {

TEST(Envelope, WrapIsByteExact) {
  json::OrderedJson cursor;
  cursor["Cursor"] = 1;
  // The payload is JSON text placed in a string, so its own quotes come out escaped.
  EXPECT_EQ(wrap(msg::kCursorChange, cursor), R"({"Type":22,"Payload":"{\"Cursor\":1}"})");
  EXPECT_EQ(wrapJson(msg::kPong, ""), R"({"Type":50,"Payload":""})");
  EXPECT_EQ(wrapJson(msg::kPong, "x\"y\\"), R"({"Type":50,"Payload":"x\"y\\"})");
}

TEST(Envelope, DecodeTable) {
  struct Case {
    const char* bytes;
    bool ok;
    std::int64_t type;
    std::string payload;
  } cases[] = {
      {R"({"Type":49,"Payload":"hello"})", true, 49, "hello"},
      {R"({"type":21,"payload":"{\"Sequence\":3}"})", true, 21, R"({"Sequence":3})"},
      {R"({"TYPE":49})", true, 49, ""},
      {R"({"Type":49,"Payload":null})", true, 49, ""},
      {R"({"Type":22,"Payload":{"Cursor":1}})", false, 0, ""},
      {R"({"Type":"22","Payload":"x"})", false, 0, ""},
      {R"({"Payload":"x"})", false, 0, ""},
      {R"({"Type":1.5,"Payload":"x"})", false, 0, ""},
      {R"([49,"x"])", false, 0, ""},
      {"RC\x02\x01 binary", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto env = decodeEnvelope(c.bytes);
    EXPECT_EQ(env.ok(), c.ok) << c.bytes;
    // Just a row that should decode and did has a type and payload to compare.
    if (env.ok() && c.ok) {
      EXPECT_EQ(env->type, c.type) << c.bytes;
      EXPECT_EQ(env->payload, c.payload) << c.bytes;
    }
  }
}

TEST(Envelope, ChannelAcceptance) {
  EXPECT_TRUE(acceptedOn(ChannelKind::kInput, msg::kInputMouseMove));
  EXPECT_FALSE(acceptedOn(ChannelKind::kAck, msg::kInputMouseMove));
  EXPECT_TRUE(acceptedOn(ChannelKind::kInput, msg::kFrameAck));
  EXPECT_TRUE(acceptedOn(ChannelKind::kAck, msg::kFrameAck));
  EXPECT_FALSE(acceptedOn(ChannelKind::kAck, msg::kPong)) << "host-to-viewer only";
  EXPECT_FALSE(acceptedOn(ChannelKind::kAck, msg::kMonitorList));
  EXPECT_FALSE(acceptedOn(ChannelKind::kFiles, msg::kFileBrowseResponse));
  EXPECT_TRUE(acceptedOn(ChannelKind::kFiles, msg::kFileTransferCancel));
  EXPECT_EQ(channelByLabel("files"), ChannelKind::kFiles);
  // Labels are matched by exact case, unlike the keys of an envelope.
  EXPECT_EQ(channelByLabel("Files"), std::nullopt);
}

struct RecordingSink : MessageSink {
  std::vector<std::string> sent;
  Error sendMessage(std::string_view bytes) override {
    sent.emplace_back(bytes);
    return {};
  }
  size_t bufferedAmount() const override { return 42; }
};

TEST(Dchan, NotOpenUntilAttached) {
  Dchan ch("ack");
  EXPECT_EQ(ch.send("x").message(), "data channel not open");
  EXPECT_EQ(ch.buffered(), 0u);
  auto sink = std::make_shared<RecordingSink>();
  ch.attach(sink);
  // An Error is true when it holds a failure, so EXPECT_FALSE here means that the send worked.
  EXPECT_FALSE(ch.send("one"));
  EXPECT_EQ(ch.buffered(), 42u);
  ch.detach();
  EXPECT_TRUE(ch.send("two"));
  // The test's own pointer keeps the sink alive after detach, so its record can show that "two"
  // did not reach it.
  EXPECT_EQ(sink->sent, std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace ov
