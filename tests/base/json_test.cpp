/*
 * Checks how JSON text is decoded into records, split, validated and written back. A record
 * supplies a fromJson function that fetches its fields by key, and json::parse reports the first
 * failure as an error. The test record starts with recognisable defaults, so a field left alone
 * can be told from one that was set. The rest covers string escapes, broken UTF-8 and the exact
 * text of the output.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

struct Inner {
  int width = 0;
  std::string name;
};

Error fromJson(const json::Object& obj, Inner& out) {
  if (Error e = obj.get("width", out.width)) return e;
  return obj.get("name", out.name);
}

// The optional starts filled so that a missing key, which keeps "preset", differs from null, which
// clears it.
struct Record {
  std::string code = "unchanged";
  bool allowed = false;
  std::int64_t count = -1;
  double ratio = 0;
  std::optional<std::string> reason = "preset";
  std::vector<Inner> displays;
  json::RawJson payload;
};

Error fromJson(const json::Object& obj, Record& out) {
  // All the fields are read, in order, before the loop looks at the first result, so fields after
  // a failing one may already have been written.
  for (Error e :
       {obj.get("code", out.code), obj.get("allowed", out.allowed), obj.get("count", out.count),
        obj.get("ratio", out.ratio), obj.get("reason", out.reason),
        obj.get("displays", out.displays), obj.get("payload", out.payload)}) {
    if (e) return e;
  }
  return {};
}

TEST(Json, KeysInAnyCaseUnknownIgnoredMissingUnchanged) {
  auto r = json::parse<Record>(
      R"({"CODE":"ABC123XYZ","Allowed":true,"extra":{"deep":[1,2]},"DISPLAYS":[{"Width":1920,"NAME":"Display 1"}]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->code, "ABC123XYZ");
  EXPECT_TRUE(r->allowed);
  EXPECT_EQ(r->count, -1) << "missing key leaves the zero value";
  ASSERT_EQ(r->displays.size(), 1u);
  EXPECT_EQ(r->displays[0].width, 1920);
  EXPECT_EQ(r->displays[0].name, "Display 1");
  EXPECT_EQ(r->reason, "preset");
  EXPECT_TRUE(r->payload.empty());
}

TEST(Json, NullLeavesValuesAndClearsOptionals) {
  auto r = json::parse<Record>(R"({"code":null,"reason":null,"count":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code, "unchanged");
  EXPECT_EQ(r->reason, std::nullopt);
  EXPECT_EQ(r->count, 3);
}

TEST(Json, LastMatchingKeyWins) {
  auto r = json::parse<Record>(R"({"code":"first","Code":"second"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code, "second");
}

TEST(Json, RawTextIsKeptByteForByte) {
  const std::string payload = R"({ "Type" : 1,  "x":[1.50, "\u00e9"] })";
  auto r = json::parse<Record>(R"({"payload":   )" + payload + R"(  , "code":"c"})");
  ASSERT_TRUE(r.ok());
  // Spaces around the value are dropped, while those inside it, the number 1.50 and the escape
  // stay as written.
  EXPECT_EQ(r->payload.text, payload);

  auto parts = json::splitArray(R"([ "a" , {"b": [1,2]} ,null,3e5 ])");
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0], R"("a")");
  EXPECT_EQ((*parts)[1], R"({"b": [1,2]})");
  EXPECT_EQ((*parts)[2], "null");
  EXPECT_EQ((*parts)[3], "3e5");
}

TEST(Json, WrongTypesAndBadTextAreErrors) {
  // Besides wrong types, the rows cover a fraction and a number beyond 64 bits for an integer
  // field, an unclosed object, trailing text and a top-level array.
  const char* bad[] = {
      R"({"code":5})",
      R"({"allowed":"yes"})",
      R"({"count":1.5})",
      R"({"count":99999999999999999999})",
      R"({"displays":{}})",
      R"({"code":"x")",
      R"({"code":"x"} trailing)",
      R"([1,2])",
      "",
      R"({"code":"\q"})",
      R"({'code':1})",
  };
  for (const char* text : bad)
    EXPECT_FALSE(json::parse<Record>(text).ok()) << text;
}

TEST(Json, DeepNestingIsRefusedNotCrashing) {
  std::string deep(100000, '[');
  // validate returns an Error, so true means refused; 50 closed levels are accepted below.
  EXPECT_TRUE(json::validate(deep));
  std::string ok = std::string(50, '[') + std::string(50, ']');
  EXPECT_FALSE(json::validate(ok));
}

TEST(Json, StringsDecodeEscapesAndLoneSurrogates) {
  std::string s;
  // The pair d83d, de00 joins into one character: 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600. A half
  // without its partner becomes U+FFFD.
  ASSERT_FALSE(json::decode(R"("a\"b\u00e9\ud83d\ude00")", s));
  EXPECT_EQ(s, "a\"b\u00e9\U0001F600");
  ASSERT_FALSE(json::decode(R"("x\ud800y")", s));
  EXPECT_EQ(s, "x\uFFFDy");
}

// Texts the lenient decoding of lone surrogates once misread: an escaped backslash before "u"
// is text, not an escape, whatever bytes follow it.
TEST(Json, EscapedBackslashBeforeUIsText) {
  struct Case {
    std::string raw;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"\"\\\\u\xff\xff\xff\xff\"", false, ""},  // not UTF-8: refused, never thrown
      {R"("\\ud800 \ud800")", true, "\\ud800 \uFFFD"},
      {R"("\\\ud800")", true, "\\\uFFFD"},
      {R"("\\u00zz\udc00")", true, "\\u00zz\uFFFD"},
  };
  for (const Case& c : cases) {
    std::string s = "unchanged";
    Error e = json::decode(c.raw, s);
    EXPECT_EQ(!e, c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(s, c.want) << c.raw;
    }
  }
}

TEST(Json, WritingKeepsKeyOrderAndSurvivesBadUtf8) {
  json::OrderedJson j;
  j["type"] = 1;
  j["target"] = "ReceiveSdp";
  j["arguments"] = json::OrderedJson::array({"a\xff"});
  // Keys come out in the order of insertion, and the invalid byte ff is written as the three bytes
  // of U+FFFD.
  EXPECT_EQ(json::dump(j),
            "{\"type\":1,\"target\":\"ReceiveSdp\",\"arguments\":[\"a\xEF\xBF\xBD\"]}");
  EXPECT_EQ(json::quoteString("q\"\n"), "\"q\\\"\\n\"");
}

}  // namespace
}  // namespace ov
