#include "signalling/hub.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "scripted_hub.h"
#include "test_servers.h"

namespace ov {
namespace {

using testing::HubConn;
using testing::NegotiateAnswer;
using testing::ScriptedHub;

// The record separator of the SignalR JSON protocol: it ends each record, so one WebSocket message
// can carry several records or only a part of one.
constexpr char RS = '\x1e';
// The client's opening record, compared byte for byte, so the order of the keys matters.
const std::string kHandshake = std::string("{\"protocol\":\"json\",\"version\":1}") + RS;

// `args` is pasted in as raw JSON and must be a whole array. The separator is left to the caller,
// so tests can cut or batch records: invocation("Step", "[1]") gives
// {"type":1,"target":"Step","arguments":[1]}. An empty `id` leaves the key out, which marks a call
// that wants no result.
std::string invocation(const std::string& target, const std::string& args,
                       const std::string& id = "") {
  std::string r = R"({"type":1,"target":")" + target + R"(","arguments":)" + args;
  if (!id.empty()) r += R"(,"invocationId":")" + id + "\"";
  return r + "}";
}

// `rest` goes in unescaped behind the id, so it has to start with its own comma, as in
// completion("1", ",\"result\":1").
std::string completion(const std::string& id, const std::string& rest = "") {
  return R"({"type":3,"invocationId":")" + id + "\"" + rest + "}";
}

// Tests compare this with the written record as text, so the keys must stay in this order: error,
// invocationId, type.
std::string refusal(const std::string& id) {
  return R"({"error":"Not supported by Velloq for Linux.","invocationId":")" + id +
         R"(","type":3})";
}

// Gives an empty string for a record without an id. Text that is not JSON throws, which fails the
// test that passed it.
std::string idOf(const std::string& record) {
  return nlohmann::json::parse(record).value("invocationId", "");
}

// Calls seen by a handler, with a way to wait for them.
struct Calls {
  // Guards `seen`, which the hub's thread fills while the test thread reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // the arguments' raw texts joined by ","

  HubHandler handler() {
    // The handler keeps a bare pointer to this object, so a Calls has to outlive every event that
    // can still reach it.
    return [this](const std::vector<json::RawJson>& args) {
      std::string joined;
      for (const auto& a : args)
        joined += (joined.empty() ? "" : ",") + a.text;
      std::lock_guard lock(mu);
      seen.push_back(joined);
      cv.notify_all();
      return Error();
    };
  }
  // Returns true once at least `n` calls were seen, not exactly `n`. Tests that need the exact
  // number compare snapshot() afterwards.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu);
    // The predicate is checked before waiting too, so calls that arrived earlier are not missed.
    return cv.wait_for(lock, timeout, [&] { return seen.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// The error handed to onClose, once.
struct CloseWatch {
  std::promise<Error> promise;
  // Has to be declared after `promise`: members are initialised in order of declaration and this
  // one takes its future from it.
  std::future<Error> future = promise.get_future();
  std::atomic<int> calls{0};
  std::function<void(const Error&)> fn() {
    return [this](const Error& e) {
      // A second set_value would throw, so only the first call sets the error. Later calls still
      // count, which lets tests check that onClose ran exactly once.
      if (calls.fetch_add(1) == 0) promise.set_value(e);
    };
  }
  // Empty when onClose did not run within five seconds. A successful wait uses up the future, so
  // it can be done once per watch.
  std::optional<Error> wait() {
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {};
    return future.get();
  }
};

// Linux lists one directory per thread in /proc/self/task. The count covers the whole process,
// including threads of the server and of std::async, so it is only useful compared with an earlier
// count.
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// Threads of hub connections, by the names they give themselves; `loopsOnly` counts the read,
// ping, dispatch and refusal loops alone.
size_t hubThreads(bool loopsOnly) {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (loopsOnly ? (name == "hub-read" || name == "hub-ping" || name == "hub-dispatch" ||
                       name == "hub-refuse")
                    : name.rfind("hub-", 0) == 0) {
        ++n;
      }
    }
    closedir(d);
  }
  return n;
}

size_t hubThreadCount() {
  return hubThreads(false);
}
size_t hubLoopCount() {
  return hubThreads(true);
}

// Waits until `count()` gives `want`, for a few seconds at most; the last count.
size_t settle(const std::function<size_t()>& count, size_t want) {
  // A finished thread leaves /proc a moment after its work is done, so the count is polled. On a
  // timeout the last count is returned rather than a flag, and the caller's comparison then prints
  // the real number.
  auto until = Clock::now() + std::chrono::seconds(5);
  size_t n = count();
  while (n != want && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = count();
  }
  return n;
}

HubOptions testOptions() {
  HubOptions o;
  o.pingInterval = std::chrono::hours(1);  // pings only where a test asks for them
  // An explicitly empty proxy environment keeps proxy variables of the machine running the tests
  // away from the hub's own connection.
  o.proxyEnvironment = ProxyEnvironment{};
  return o;
}

// Gives each test a fresh scripted server and options. Members are destroyed in reverse order, so
// the connection and the hub go before the HTTP client and the server they were made with.
class HubTest : public ::testing::Test {
 protected:
  // Returns the result unchecked, for tests that expect the dial to fail. An empty `address` means
  // the scripted server's own. `options` is read at the time of the call, so a test changes it
  // first.
  Result<std::shared_ptr<Hub>> tryDial(const std::string& address = "") {
    return DialHub(Clock::now() + std::chrono::seconds(10), {},
                   address.empty() ? server.address() : address, http, options);
  }
  // Returns void because the ASSERT macros need it; the results land in `hub` and `conn`. A second
  // dial in the same test replaces both, which releases the fixture's hold on the earlier hub.
  void dial() {
    auto r = tryDial();
    ASSERT_TRUE(r.ok()) << r.error().message();
    hub = *r;
    conn = server.nextConnection();
    ASSERT_TRUE(conn);
  }

  ScriptedHub server;
  HttpClient http{tlsConfig("127.0.0.1")};
  HubOptions options = testOptions();
  std::shared_ptr<Hub> hub;
  std::shared_ptr<HubConn> conn;
};

// ---- addresses ----

TEST(HubAddress, HubAndWebSocketAddresses) {
  struct Case {
    std::string server, token, hub, ws;
  };
  // Trailing slashes are dropped before the hub path is added, while a base path such as /base
  // stays. For the WebSocket, http turns into ws and https into wss without regard to case, and
  // another scheme passes through. The token is escaped as a query value: in "a b/c+d=&" the space
  // becomes +, and the other signs become %2F, %2B, %3D and %26. An empty token still leaves
  // "id=".
  const Case cases[] = {
      {"https://support.example.com", "abc", "https://support.example.com/hubs/remote",
       "wss://support.example.com/hubs/remote?id=abc"},
      {"https://support.example.com///", "abc", "https://support.example.com/hubs/remote",
       "wss://support.example.com/hubs/remote?id=abc"},
      {"http://10.0.0.5:8080/", "a b/c+d=&", "http://10.0.0.5:8080/hubs/remote",
       "ws://10.0.0.5:8080/hubs/remote?id=a+b%2Fc%2Bd%3D%26"},
      {"HTTPS://Host.example/base", "", "HTTPS://Host.example/base/hubs/remote",
       "wss://Host.example/base/hubs/remote?id="},
      {"ftp://files.example", "t", "ftp://files.example/hubs/remote",
       "ftp://files.example/hubs/remote?id=t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    auto hub = hubUrl(c.server);
    ASSERT_TRUE(hub.ok()) << hub.error().message();
    EXPECT_EQ(hub->toString(), c.hub);
    EXPECT_EQ(hubWebSocketUrl(*hub, c.token).toString(), c.ws);
  }
  // The bracket of the IPv6 address is never closed, so the address cannot be parsed and comes
  // back as an error.
  EXPECT_FALSE(hubUrl("http://[::1").ok());
}

// ---- reading records ----

TEST(HubRecords, HandshakeReplies) {
  struct Case {
    std::string message;
    bool ok;
    // Holds the bytes expected behind the reply when `ok`, and the error text otherwise.
    std::string restOrError;
  };
  // The reply ends at the first separator and whatever follows is handed back untouched, because
  // the server may put records in the same message. The error key matches in any case, and an
  // empty error counts as success. A reply without a separator, one that is not an object, and an
  // error that is not a string are all invalid. A lone separator is an empty reply and invalid as
  // well.
  const Case cases[] = {
      {std::string("{}") + RS, true, ""},
      {std::string("{ \"Error\" : \"\" }") + RS + "{\"type\":6}" + RS, true,
       std::string("{\"type\":6}") + RS},
      {std::string("{\"error\":\"Requested protocol 'json' is not available.\"}") + RS, false,
       "Requested protocol 'json' is not available."},
      {"{}", false, "invalid SignalR handshake"},
      {std::string("[]") + RS, false, "invalid SignalR handshake"},
      {std::string("{\"error\":5}") + RS, false, "invalid SignalR handshake"},
      {std::string(1, RS), false, "invalid SignalR handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto rest = readHandshakeReply(c.message);
    ASSERT_EQ(rest.ok(), c.ok);
    EXPECT_EQ(c.ok ? *rest : rest.error().message(), c.restOrError);
  }
}

TEST(HubRecords, FieldsOfARecord) {
  // Keys match without regard to case. Arguments keep their raw text with the space around them
  // trimmed, so " {"a":1} " comes out as {"a":1}, and a JSON null stays an argument with the text
  // "null".
  auto call = parseHubRecord(
      R"({"TYPE":1,"Target":"VelloqRequested","arguments":[ {"a":1} , "x",null ],"result":9})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->type, 1);
  EXPECT_EQ(call->target, "VelloqRequested");
  ASSERT_EQ(call->arguments.size(), 3u);
  EXPECT_EQ(call->arguments[0].text, R"({"a":1})");
  EXPECT_EQ(call->arguments[2].text, "null");
  EXPECT_FALSE(call->result.has_value());  // only completions carry one

  auto done = parseHubRecord(R"({"type":3,"invocationId":"7","result": {"code":"x"} ,"error":""})");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->invocationId, "7");
  ASSERT_TRUE(done->result.has_value());
  EXPECT_EQ(done->result->text, R"({"code":"x"})");

  // A field of the wrong type fails the whole record, as do an array in place of an object,
  // cut-off JSON and empty text.
  for (const char* bad : {R"({"type":"1"})", R"({"type":1,"arguments":{}})", R"({"target":2})",
                          R"({"type":3,"error":[]})", "[1]", "{", ""}) {
    EXPECT_FALSE(parseHubRecord(bad).ok()) << bad;
  }
}

TEST(HubRecords, SplittingHoldsPartsAndKeepsTheLimit) {
  struct Case {
    std::vector<std::string> messages;
    size_t limit;
    std::vector<std::string> records;
    bool ok;
  };
  const std::string r = std::string(1, RS);
  // The limit counts a record's bytes without its separator: with a limit of 5, "12345" passes and
  // "123456" fails. In the second case "ab" is held and joined with "c" to "abc", the empty record
  // between the two separators is skipped, and "d" waits for "e" to give "de". In the last case
  // the messages add up to more than 5 bytes, but no single record does, so it passes.
  const Case cases[] = {
      {{"a" + r + "b" + r}, 10, {"a", "b"}, true},
      {{"ab", "c" + r + r + "d", "e" + r}, 10, {"abc", "de"}, true},
      {{"", r, r + r}, 10, {}, true},
      {{"12345" + r}, 5, {"12345"}, true},
      {{"123456" + r}, 5, {}, false},
      {{"123", "456"}, 5, {}, false},  // held without its separator, past the limit
      {{"123", "45" + r + "x"}, 5, {"12345"}, true},
  };
  for (const Case& c : cases) {
    HubRecordSplitter splitter(c.limit);
    std::vector<std::string> got;
    bool ok = true;
    for (const std::string& m : c.messages) {
      // The record is only a view handed to the callback, so it is copied into a string before it
      // is kept.
      ok = splitter.take(m, [&](std::string_view rec) { got.emplace_back(rec); });
      if (!ok) break;
    }
    EXPECT_EQ(ok, c.ok) << c.messages.front();
    EXPECT_EQ(got, c.records) << c.messages.front();
  }
}

// ---- dialling ----

TEST_F(HubTest, NegotiateFormsGiveTheToken) {
  struct Case {
    std::string body, target;
  };
  // The token is taken first, the connection id stands in when there is no token, and the keys
  // match in any case. With neither, the dial still goes ahead with an empty id.
  const Case cases[] = {
      {R"({"negotiateVersion":1,"connectionId":"cid","connectionToken":"tok 1/+"})",
       "/hubs/remote?id=tok+1%2F%2B"},
      {R"({"connectionId":"cid-only","availableTransports":[]})", "/hubs/remote?id=cid-only"},
      {R"({"ConnectionToken":"MixedCase","connectionID":"x"})", "/hubs/remote?id=MixedCase"},
      {R"({"negotiateVersion":1})", "/hubs/remote?id="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server.setNegotiate(NegotiateAnswer{200, "OK", c.body});
    // The extra slashes must show up neither in the negotiate request nor in the WebSocket target
    // checked below.
    auto r = tryDial(server.address() + "//");
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto accepted = server.nextConnection();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->target(), c.target);
    EXPECT_EQ(accepted->handshakeRequest(), kHandshake);
    (*r)->Close();
  }
  auto requests = server.requests();
  // One request per dial, so negotiation is neither repeated nor skipped.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& line : requests) {
    EXPECT_EQ(line, "POST /hubs/remote/negotiate?negotiateVersion=1");
  }
}

TEST_F(HubTest, NegotiateFailures) {
  struct Case {
    NegotiateAnswer answer;
    std::string error;  // empty: any error
  };
  // A status other than 200 is reported by code and reason, and the body is not part of the
  // message. With status 200 an "error" in the body becomes the message as it stands. Bodies that
  // are not JSON or hold a token of the wrong type only need to fail with some text.
  const Case cases[] = {
      {{503, "Service Unavailable", "busy"}, "negotiate failed: 503 Service Unavailable"},
      {{404, "Not Found", "{}"}, "negotiate failed: 404 Not Found"},
      {{200, "OK", R"({"error":"Negotiation is not allowed for this hub."})"},
       "Negotiation is not allowed for this hub."},
      {{200, "OK", "<html>not json</html>"}, ""},
      {{200, "OK", R"({"connectionToken":5})"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    server.setNegotiate(c.answer);
    auto r = tryDial();
    ASSERT_FALSE(r.ok());
    if (c.error.empty()) {
      EXPECT_FALSE(r.error().message().empty());
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Waits for no time at all, since every dial has already returned: a failed negotiation must not
  // have opened a WebSocket.
  EXPECT_EQ(server.nextConnection(std::chrono::milliseconds(0)), nullptr);
}

TEST_F(HubTest, InvalidHandshakeRepliesCloseTheConnection) {
  struct Case {
    std::string reply, error;
  };
  const Case cases[] = {
      {"{}", "invalid SignalR handshake"},
      {std::string("not json") + RS, "invalid SignalR handshake"},
      {std::string("[1,2]") + RS, "invalid SignalR handshake"},
      {std::string(R"({"error":7})") + RS, "invalid SignalR handshake"},
      {std::string(R"({"error":"Requested protocol 'json' is not available."})") + RS,
       "Requested protocol 'json' is not available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    server.setHandshakeReply(c.reply);
    auto r = tryDial();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // The WebSocket is up before the handshake reply is read, so the server does see a connection
    // for a failed dial. The client has to close it rather than leave it open.
    auto accepted = server.nextConnection();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->waitClosed());
  }
}

TEST_F(HubTest, SilentHandshakeHitsItsDeadline) {
  // With no reply scripted, only the client's handshake timeout can end the dial early. The
  // overall deadline in tryDial is ten seconds.
  server.setHandshakeReply(std::nullopt);
  options.handshakeTimeout = std::chrono::milliseconds(300);
  auto started = Clock::now();
  auto r = tryDial();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errIoTimeout())) << r.error().message();
  // The lower bound shows that the dial really waited for the timeout and did not fail at once for
  // another reason.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
  auto accepted = server.nextConnection();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->waitClosed());
}

TEST_F(HubTest, RecordsInTheHandshakeMessageAreHandledAtOnce) {
  // A server call that wants a result right behind the handshake reply is refused.
  server.setHandshakeReply(std::string("{}") + RS + invocation("Early", "[]", "srv-0") + RS);
  // The dial must succeed although the reply carries more than the handshake: the bytes behind the
  // first separator go on to the record reader.
  dial();
  EXPECT_EQ(conn->nextRecord(), refusal("srv-0"));
  hub->Close();

  // A close record right behind it ends the connection.
  server.setHandshakeReply(std::string("{}") + RS + R"({"type":7,"error":"going away"})" + RS);
  dial();
  // No onClose was set in time to hear of this end, so the test looks at Done and CloseError,
  // which keep the outcome.
  EXPECT_TRUE(hub->Done().waitFor(std::chrono::seconds(5)));
  EXPECT_EQ(hub->CloseError().message(), "going away");
  EXPECT_TRUE(conn->waitClosed());
}

// ---- records ----

struct Offer {
  std::string sdp;
  int index = 0;
};
// Found through the argument's namespace when an Offer is encoded. The ordered type keeps "sdp"
// ahead of "index", while the plain nlohmann::json would sort the keys and break the byte
// comparison below.
void to_json(nlohmann::ordered_json& j, const Offer& o) {
  j = nlohmann::ordered_json{{"sdp", o.sdp}, {"index", o.index}};
}

TEST_F(HubTest, RecordsAreWrittenByteForByte) {
  dial();
  // Invoke blocks until its completion arrives, so it runs on another thread while this one reads
  // the record and answers it.
  auto first = std::async(std::launch::async, [&] {
    return hub->Invoke(Clock::now() + std::chrono::seconds(5), {}, "Echo",
                       {"a\"b", 1, true, nullptr, std::optional<std::string>{},
                        json::RawJson{" {\"k\": [1, 2]} "}, Offer{"v=0", 2}});
  });
  // An empty optional is written as null, just like nullptr. Raw JSON loses the space around it
  // but keeps the space inside.
  EXPECT_EQ(
      conn->nextRecord(),
      R"({"type":1,"invocationId":"1","target":"Echo","arguments":["a\"b",1,true,null,null,{"k": [1, 2]},{"sdp":"v=0","index":2}]})");
  ASSERT_TRUE(conn->send(completion("1", R"(,"result":{"ok" : true})") + RS));
  auto r1 = first.get();
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  // The result is handed over as the server wrote it, with the space before the colon, not encoded
  // again.
  EXPECT_EQ(r1->text, R"({"ok" : true})");

  // Send writes no invocationId and waits for no answer. It also uses up no number, so the next
  // Invoke below gets id 2.
  EXPECT_TRUE(hub->Send("RelayIce").ok());
  EXPECT_EQ(conn->nextRecord(), R"({"type":1,"target":"RelayIce","arguments":[]})");
  EXPECT_TRUE(hub->Send("RelayIce", {"tech", 3}).ok());
  EXPECT_EQ(conn->nextRecord(), R"({"type":1,"target":"RelayIce","arguments":["tech",3]})");

  auto second = std::async(std::launch::async, [&] {
    return hub->Invoke(Clock::now() + std::chrono::seconds(5), {}, "CreateVelloq");
  });
  EXPECT_EQ(conn->nextRecord(),
            R"({"type":1,"invocationId":"2","target":"CreateVelloq","arguments":[]})");
  ASSERT_TRUE(conn->send(completion("2", R"(,"error":"HubException: no codes left")") + RS));
  auto r2 = second.get();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "HubException: no codes left");

  // An argument that cannot be encoded fails the call before anything is written.
  EXPECT_FALSE(hub->Send("Bad", {json::RawJson{"{broken"}}).ok());
  hub->Close();
  // The close record comes directly after the CreateVelloq call, which shows that nothing was
  // written for the argument that failed to encode.
  EXPECT_EQ(conn->nextRecord(), R"({"type":7})");
}

TEST_F(HubTest, RecordsSplitAcrossAndBatchedInMessages) {
  Calls calls;
  dial();
  hub->On("Step", calls.handler());
  std::string third = invocation("Step", "[3]");
  // The first ten bytes of the third record come in this message. The two whole records in front
  // must be handled without waiting for the rest.
  ASSERT_TRUE(conn->send(invocation("Step", "[1]") + RS + invocation("Step", "[2]") + RS +
                         third.substr(0, 10)));
  ASSERT_TRUE(calls.waitFor(2));
  EXPECT_EQ(calls.snapshot(), (std::vector<std::string>{"1", "2"}));
  // Completes record 3, adds two empty records that are skipped, and leaves record 4 without its
  // separator. Record 4 may only run when the next message brings that separator.
  ASSERT_TRUE(conn->send(third.substr(10) + RS + RS + RS + invocation("Step", "[4, \"x\"]")));
  ASSERT_TRUE(conn->send(std::string(1, RS)));
  // Text that is not JSON, a type that is not a number, an unknown type and a ping are each passed
  // over. The call behind them still runs and the connection stays up.
  ASSERT_TRUE(conn->send(std::string("not json") + RS + R"({"type":"one"})" + RS +
                         R"({"type":42})" + RS + R"({"type":6})" + RS + invocation("Step", "[5]") +
                         RS));
  ASSERT_TRUE(calls.waitFor(5));
  EXPECT_EQ(calls.snapshot(), (std::vector<std::string>{"1", "2", "3", "4,\"x\"", "5"}));
  EXPECT_FALSE(hub->Done().raised());
}

// ---- handlers ----

TEST_F(HubTest, HandlersMatchWithoutRegardToCase) {
  Calls first, second;
  dial();
  hub->On("ReceiveSdp", first.handler());
  ASSERT_TRUE(conn->send(invocation("receivesdp", "[\"a\"]") + RS +
                         invocation("RECEIVESDP", "[\"b\"]") + RS));
  // Both calls must be through before the handler is replaced, or a late one could reach the
  // second handler and upset the snapshots.
  ASSERT_TRUE(first.waitFor(2));
  hub->On("RECEIVEsdp", second.handler());  // replaces the first
  ASSERT_TRUE(conn->send(invocation("ReceiveSdp", "[\"c\"]") + RS));
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(first.snapshot(), (std::vector<std::string>{"\"a\"", "\"b\""}));
  EXPECT_EQ(second.snapshot(), (std::vector<std::string>{"\"c\""}));
}

TEST_F(HubTest, ServerCallsWithAnIdAreRefusedNotCalled) {
  Calls calls;
  dial();
  hub->On("IncomingConnection", calls.handler());
  struct Case {
    std::string record, reply;  // reply empty: nothing is sent back
  };
  const Case cases[] = {
      {invocation("IncomingConnection", "[\"refused\"]", "srv-1"), refusal("srv-1")},
      {invocation("NoSuchMethod", "[]", "srv-2"), refusal("srv-2")},
      {invocation("NoSuchMethod", "[]"), ""},
      // An outsized id is not kept for a refusal.
      {invocation("NoSuchMethod", "[]", std::string(4096, 'i')), ""},
      {invocation("NoSuchMethod", "[]", std::string(1000, 'j')), refusal(std::string(1000, 'j'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    ASSERT_TRUE(conn->send(c.record + RS));
    if (!c.reply.empty()) {
      EXPECT_EQ(conn->nextRecord(), c.reply);
    }
  }
  // The handler still runs for a call without id, and it is the only call it saw.
  ASSERT_TRUE(conn->send(invocation("IncomingConnection", "[\"ok\"]") + RS));
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_TRUE(hub->Send("Marker").ok());
  EXPECT_EQ(conn->nextRecord(), R"({"type":1,"target":"Marker","arguments":[]})");
  EXPECT_EQ(calls.snapshot(), (std::vector<std::string>{"\"ok\""}));
}

// A burst of server calls the host cannot answer: one worker writes the refusals from a bounded
// queue, so the threads stay few; each refusal queued is sent, in order, and those that found
// the queue full are counted with a log line or two, not one each.
TEST_F(HubTest, ABurstOfUnknownCallsIsRefusedByOneWorker) {
  constexpr int kCalls = 10000;
  struct Case {
    const char* name;
    size_t capacity;
    bool mustDrop;
  } cases[] = {
      {"the usual queue", HubOptions{}.refusalCapacity, false},
      {"a queue of four", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char path[] = "/tmp/ov-hub-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_FALSE(processLog().open(path));

    options.refusalCapacity = c.capacity;
    dial();
    std::atomic<bool> sampling{true};
    std::atomic<size_t> peak{0};
    const size_t before = threadCount();
    std::thread sampler([&] {
      while (sampling.load()) {
        size_t n = threadCount();
        if (n > peak.load()) peak = n;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::string batch;
    for (int i = 0; i < kCalls; ++i) {
      batch += invocation("NoSuchMethod", "[]", "f-" + std::to_string(i)) + RS;
      if ((i + 1) % 500 == 0) {
        ASSERT_TRUE(conn->send(batch));
        batch.clear();
      }
    }
    int received = 0;
    int lastId = -1;
    bool ordered = true;
    while (received + static_cast<int>(hub->DroppedRefusals()) < kCalls) {
      auto record = conn->nextRecord(std::chrono::seconds(10));
      if (!record) break;
      auto parsed = nlohmann::json::parse(*record);
      ASSERT_EQ(parsed.value("error", ""), "Not supported by Velloq for Linux.");
      int id = std::stoi(parsed.value("invocationId", "f-x").substr(2));
      ordered = ordered && id > lastId;
      lastId = id;
      ++received;
    }
    sampling = false;
    sampler.join();
    const auto dropped = static_cast<int>(hub->DroppedRefusals());
    EXPECT_EQ(received + dropped, kCalls) << "every refusal queued is sent";
    EXPECT_TRUE(ordered);
    if (c.mustDrop) {
      EXPECT_GT(dropped, 0);
    }
    EXPECT_LE(peak.load(), before + 2) << "threads during the burst";
    std::printf("%s: %d refusals sent, %d dropped; threads %zu before, %zu at the peak\n", c.name,
                received, dropped, before, peak.load());
    // The connection still works after the burst.
    ASSERT_TRUE(conn->send(invocation("NoSuchMethod", "[]", "after") + RS));
    EXPECT_EQ(conn->nextRecord(), refusal("after"));

    processLog().close();
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
      lines += line.find("refusal") != std::string::npos;
    std::remove(path);
    EXPECT_LE(lines, 6) << "dropped refusals are counted, not logged one by one";
    if (dropped > 0) {
      EXPECT_GE(lines, 1);
    }
    hub->Close();
    hub.reset();
  }
}

TEST_F(HubTest, HandlerFailuresAreNotFatal) {
  Calls calls;
  dial();
  hub->On("Throws",
          [](const std::vector<json::RawJson>&) -> Error { throw std::runtime_error("boom"); });
  hub->On("Fails", [](const std::vector<json::RawJson>&) { return Error("bad arguments"); });
  hub->On("Works", calls.handler());
  // All three calls travel in one message and run in order, so "Works" being called shows that
  // neither the exception nor the returned error stopped the thread that runs the handlers.
  ASSERT_TRUE(conn->send(invocation("Throws", "[]") + RS + invocation("Fails", "[]") + RS +
                         invocation("Works", "[1]") + RS));
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_FALSE(hub->Done().raised());
}

TEST_F(HubTest, HandlerMayInvokeAndGetsItsCompletion) {
  std::promise<std::string> answer;
  dial();
  hub->On("VelloqRequested", [&](const std::vector<json::RawJson>&) {
    std::string text;
    // Blocks inside a handler until the completion arrives. This works only because handlers run
    // on a different thread from the one that reads records; on a single thread the call would
    // wait until its timeout.
    Error e = hub->InvokeTimeout(std::chrono::seconds(5), &text, "ApproveVelloq", {"req-1"});
    answer.set_value(e ? "error: " + e.message() : text);
    return e;
  });
  ASSERT_TRUE(conn->send(invocation("VelloqRequested", "[]") + RS));
  auto record = conn->nextRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(*record,
            R"({"type":1,"invocationId":"1","target":"ApproveVelloq","arguments":["req-1"]})");
  ASSERT_TRUE(conn->send(completion("1", R"(,"result":"tech-7")") + RS));
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), "tech-7");
}

TEST_F(HubTest, FullEventQueueSlowsReadingWithoutDropping) {
  constexpr int kEvents = 700;  // more than the 512 that fit in the queue
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Calls calls;
  dial();
  auto record = calls.handler();
  // Takes `record` and `released` by reference, so every event has to be handled before the test
  // returns. The wait for all 700 below sees to that.
  hub->On("Event", [&](const std::vector<json::RawJson>& args) {
    released.wait();
    return record(args);
  });
  std::string batch;
  for (int i = 0; i < kEvents; ++i)
    batch += invocation("Event", "[" + std::to_string(i) + "]") + RS;
  ASSERT_TRUE(conn->send(batch));
  // While the first handler blocks, the read loop stops at a full queue; a completion behind the
  // events cannot overtake them.
  auto pending = std::async(std::launch::async, [&] {
    return hub->InvokeTimeoutRaw(std::chrono::seconds(10), "Behind");
  });
  // The call goes out although reading has stopped, so writing does not depend on the read loop.
  ASSERT_EQ(conn->nextRecord(),
            R"({"type":1,"invocationId":"1","target":"Behind","arguments":[]})");
  ASSERT_TRUE(conn->send(completion("1", R"(,"result":1)") + RS));
  // One event sits in the blocked handler and 512 fit in the queue, which leaves 187 of the 700 in
  // front of the completion. The call therefore has to be still waiting after 300 ms.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Has to come before pending.get(), because the completion is only reached once the handlers
  // drain the queue.
  release.set_value();
  ASSERT_TRUE(calls.waitFor(kEvents, std::chrono::seconds(20)));
  auto seen = calls.snapshot();
  ASSERT_EQ(seen.size(), size_t(kEvents));
  // Each event must arrive once and in the order sent, so place i holds the number i.
  for (int i = 0; i < kEvents; ++i)
    EXPECT_EQ(seen[i], std::to_string(i));
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->text, "1");
}

// ---- invocations ----

TEST_F(HubTest, ConcurrentInvocationsGetTheirOwnCompletions) {
  dial();
  auto call = [&](const char* method) {
    return std::async(std::launch::async, [this, method] {
      return hub->Invoke(Clock::now() + std::chrono::seconds(5), {}, method);
    });
  };
  auto a = call("A");
  auto b = call("B");
  // Either thread may get id 1, so the test learns the pairs from the written records instead of
  // assuming them.
  std::map<std::string, std::string> idToTarget;
  for (int i = 0; i < 2; ++i) {
    auto r = conn->nextRecord();
    ASSERT_TRUE(r);
    auto j = nlohmann::json::parse(*r);
    idToTarget[j["invocationId"]] = j["target"];
  }
  ASSERT_EQ(idToTarget.size(), 2u);
  EXPECT_TRUE(idToTarget.count("1") && idToTarget.count("2"));
  // Answered in the opposite order, in one message.
  std::string answers;
  // Walks the map backwards, so id 2 is answered before id 1. Each result is the name of the
  // method called, which would reveal completions handed to the wrong caller.
  for (auto it = idToTarget.rbegin(); it != idToTarget.rend(); ++it) {
    answers += completion(it->first, R"(,"result":")" + it->second + "\"") + RS;
  }
  ASSERT_TRUE(conn->send(answers));
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  // The raw result text keeps its JSON quotes.
  EXPECT_EQ(ra->text, "\"A\"");
  EXPECT_EQ(rb->text, "\"B\"");
}

TEST_F(HubTest, LateCompletionsAreIgnored) {
  dial();
  auto started = Clock::now();
  Error e = hub->InvokeTimeout(std::chrono::milliseconds(200), nullptr, "VelloqHeartbeat");
  EXPECT_TRUE(e.is(errDeadlineExceeded())) << e.message();
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));
  // The call that timed out had been written all the same, so the server may still answer it
  // later.
  EXPECT_EQ(idOf(*conn->nextRecord()), "1");
  // The late completion, a duplicate and one for an id never used.
  ASSERT_TRUE(conn->send(completion("1", R"(,"result":true)") + RS + completion("1") + RS +
                         completion("99") + RS));
  auto next = std::async(std::launch::async, [&] {
    bool alive = false;
    Error err = hub->InvokeTimeout(std::chrono::seconds(5), &alive, "VelloqHeartbeat");
    return std::make_pair(err, alive);
  });
  // A number is not used again after its call gave up. Otherwise the late answer to call 1 could
  // be taken for the answer to this one.
  EXPECT_EQ(idOf(*conn->nextRecord()), "2");
  ASSERT_TRUE(conn->send(completion("2", R"(,"result":true)") + RS + completion("2") + RS));
  auto [err, alive] = next.get();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(alive);
  EXPECT_FALSE(hub->Done().raised());
}

TEST_F(HubTest, InvokeTimeoutDecodesIntoItsTarget) {
  struct Reply {
    std::string code;
    bool ok = false;
  };
  dial();
  // Each case answers the next invocation with `rest` and checks what the caller got.
  struct Case {
    std::string rest;
    std::function<std::string()> call;  // the observed outcome
    std::string want;
  };
  // Builds a call whose target starts as `start`, so the outcome shows whether the target was
  // written or left alone.
  auto flagCall = [this](bool start) {
    return [this, start] {
      bool flag = start;
      Error e = hub->InvokeTimeout(std::chrono::seconds(5), &flag, "M");
      return (e ? "error " + e.message() : std::string("ok ")) + (flag ? "true" : "false");
    };
  };
  // Starts with a value, so "<absent>" can only mean that the call cleared it.
  auto optionalCall = [this] {
    std::optional<std::string> text = "before";
    Error e = hub->InvokeTimeout(std::chrono::seconds(5), &text, "M");
    return (e ? "error " + e.message() : std::string("ok ")) + text.value_or("<absent>");
  };
  auto noTargetCall = [this] {
    Error e = hub->InvokeTimeout(std::chrono::seconds(5), nullptr, "M");
    return e ? "error " + e.message() : std::string("ok");
  };
  // A completion with no result, or with null, succeeds. A bool target then keeps its value, so
  // `true` stays true under null, while an optional target is emptied. A null target drops the
  // result but still reports the server's error. A result of the wrong type is an error and leaves
  // the bool unchanged.
  const Case cases[] = {
      {"", flagCall(false), "ok false"},
      {R"(,"result":null)", flagCall(true), "ok true"},
      {R"(,"result":true)", flagCall(false), "ok true"},
      {"", optionalCall, "ok <absent>"},
      {R"(,"result":"abc")", optionalCall, "ok abc"},
      {R"(,"result":"abc")", flagCall(false), "error json: cannot unmarshal string into bool"},
      {R"(,"result":"ignored")", noTargetCall, "ok"},
      {R"(,"error":"HubException: refused")", noTargetCall, "error HubException: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    auto outcome = std::async(std::launch::async, c.call);
    auto record = conn->nextRecord();
    ASSERT_TRUE(record);
    ASSERT_TRUE(conn->send(completion(idOf(*record), c.rest) + RS));
    std::string got = outcome.get();
    // For a decoding failure only the "error " prefix is checked; the rest of the text in the case
    // is not compared.
    if (c.want.rfind("error json", 0) == 0) {
      EXPECT_EQ(got.rfind("error ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // A record target stays as it was with no result.
  Reply reply{"keep", true};
  auto outcome = std::async(std::launch::async, [&] {
    return hub->InvokeTimeout(std::chrono::seconds(5), &reply.ok, "M");
  });
  auto record = conn->nextRecord();
  ASSERT_TRUE(record);
  ASSERT_TRUE(conn->send(completion(idOf(*record)) + RS));
  EXPECT_TRUE(outcome.get().ok());
  EXPECT_TRUE(reply.ok);
}

// ---- the end of a connection ----

TEST_F(HubTest, SilenceEndsTheConnection) {
  // The scripted server sends nothing of its own after the handshake, so the connection counts as
  // silent after 300 ms.
  options.silenceTimeout = std::chrono::milliseconds(300);
  CloseWatch closed;
  dial();
  hub->OnClose(closed.fn());
  // Its own deadline is 30 seconds away, so the "connection closed" error below can only come from
  // the hub ending, which must release callers that are still waiting.
  auto waiting = std::async(std::launch::async, [&] {
    return hub->Invoke(Clock::now() + std::chrono::seconds(30), {}, "NeverAnswered");
  });
  auto e = closed.wait();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is(errIoTimeout())) << e->message();
  EXPECT_TRUE(hub->Done().raised());
  EXPECT_TRUE(hub->CloseError().is(errIoTimeout()));
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connection closed");
  EXPECT_TRUE(conn->waitClosed());
  EXPECT_FALSE(hub->Send("After").ok());
}

TEST_F(HubTest, ServerEndsTheConnection) {
  struct Case {
    std::string name;
    std::function<void(HubConn&)> end;
    std::string error;  // empty: any error
  };
  const Case cases[] = {
      {"close record", [](HubConn& c) { c.send(std::string(R"({"type":7})") + RS); },
       "server closed the connection"},
      {"close record with error",
       [](HubConn& c) {
         c.send(
             std::string(R"({"type":7,"error":"Server timeout elapsed.","allowReconnect":true})") +
             RS);
       },
       "Server timeout elapsed."},
      {"close record with empty error",
       [](HubConn& c) { c.send(std::string(R"({"type":7,"error":""})") + RS); },
       "server closed the connection"},
      {"dropped connection", [](HubConn& c) { c.drop(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseWatch closed;
    dial();
    // Atomic because onClose stores it on a hub thread while the test thread reads it.
    std::atomic<std::thread::id> onCloseThread;
    hub->OnClose([&](const Error& e) {
      onCloseThread = std::this_thread::get_id();
      hub->Close();  // the owner may call back into the hub from here
      // Comes last on purpose: once closed.wait() returns, the thread id is stored and the nested
      // Close has returned.
      closed.fn()(e);
    });
    c.end(*conn);
    auto e = closed.wait();
    ASSERT_TRUE(e);
    if (c.error.empty()) {
      EXPECT_FALSE(e->message().empty());
    } else {
      EXPECT_EQ(e->message(), c.error);
    }
    // onClose must not run on the test's thread.
    EXPECT_NE(onCloseThread.load(), std::this_thread::get_id());
    EXPECT_TRUE(hub->Done().raised());
    EXPECT_TRUE(conn->waitClosed());
    // Dropping the hub joins its tasks, so the count checked next is final. It also ends the use
    // of `closed` and `onCloseThread`, which belong to this round of the loop.
    hub.reset();
    EXPECT_EQ(closed.calls.load(), 1);
    // No close record was written for a remote end.
    EXPECT_EQ(conn->nextRecord(std::chrono::milliseconds(0)), std::nullopt);
  }
}

TEST_F(HubTest, CloseTwiceWritesOneCloseRecordAndNoOnClose) {
  CloseWatch closed;
  dial();
  hub->OnClose(closed.fn());
  hub->Close();
  hub->Close();
  EXPECT_TRUE(hub->Done().raised());
  // A close asked for by the owner raises Done but leaves no error, unlike an end caused by the
  // server or by silence.
  EXPECT_TRUE(hub->CloseError().ok());
  EXPECT_EQ(conn->nextRecord(), R"({"type":7})");
  EXPECT_TRUE(conn->waitClosed());
  // The connection is already closed here, so a second close record would be waiting and no time
  // is needed to look for one.
  EXPECT_EQ(conn->nextRecord(std::chrono::milliseconds(0)), std::nullopt);
  auto r = hub->InvokeTimeoutRaw(std::chrono::seconds(5), "Late");
  ASSERT_FALSE(r.ok());
  // A call after Close fails with its own kind of error rather than waiting out its five seconds.
  EXPECT_TRUE(r.error().is(errHubClosed()));
  EXPECT_FALSE(hub->Send("Late").ok());
  hub.reset();  // joins every task, so a call of onClose would have happened by now
  EXPECT_EQ(closed.calls.load(), 0);
}

TEST_F(HubTest, PingsAreWritten) {
  options.pingInterval = std::chrono::milliseconds(100);
  dial();
  // nextMessage gives the raw message with its separator. Two pings in a row show that the timer
  // repeats.
  EXPECT_EQ(conn->nextMessage(), std::string(R"({"type":6})") + RS);
  EXPECT_EQ(conn->nextMessage(), std::string(R"({"type":6})") + RS);
}

TEST_F(HubTest, OversizedMessageEndsTheConnection) {
  options.maxMessageBytes = 1024;
  CloseWatch closed;
  Calls calls;
  dial();
  hub->On("Big", calls.handler());
  // The frame around the 900 letters adds 42 bytes, so the record has 942 and stays under the
  // limit of 1024. This shows that the later failure is due to size alone.
  ASSERT_TRUE(conn->send(invocation("Big", "[\"" + std::string(900, 'x') + "\"]") + RS));
  ASSERT_TRUE(calls.waitFor(1));
  hub->OnClose(closed.fn());
  // This record has 2042 bytes. It must end the connection and never reach the handler, which the
  // final count of one call confirms.
  conn->send(invocation("Big", "[\"" + std::string(2000, 'x') + "\"]") + RS);
  auto e = closed.wait();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->message().empty());
  EXPECT_EQ(calls.snapshot().size(), 1u);
}

TEST_F(HubTest, RecordsSplitOverMessagesAreHeldToTheMessageLimit) {
  options.maxMessageBytes = 1024;
  const std::string big = invocation("Big", "[\"" + std::string(900, 'x') + "\"]");  // < 1024
  const std::string small = invocation("Big", "[1]");
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    size_t calls;  // handled records
    bool ends;     // the connection ends with an error
  };
  // The limit holds for a record put together from several messages, not only for each message. In
  // the third case 600 bytes are held and the next 600 make 1200, past 1024. In the fourth the
  // ping in front is complete and does not count, but the tail of 1000 bytes grows to 1100 before
  // its separator comes.
  const std::vector<Case> cases = {
      {"a record under the limit in two halves",
       {big.substr(0, 450), big.substr(450) + RS},
       1,
       false},
      {"whole records after the end of a split one",
       {big.substr(0, 500), big.substr(500) + RS + small + RS + small + RS},
       3,
       false},
      {"a record that grows past the limit over three messages",
       {std::string(600, 'x'), std::string(600, 'x'), std::string(600, 'x')},
       0,
       true},
      {"a tail that would pass the limit with a whole record in front",
       {std::string(R"({"type":6})") + RS + std::string(1000, 'x'), std::string(100, 'x') + RS},
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseWatch closed;
    Calls calls;
    dial();
    hub->On("Big", calls.handler());
    hub->OnClose(closed.fn());
    // The result of send is not checked, because the client may have ended the connection before
    // the last message goes out.
    for (const std::string& m : c.messages)
      conn->send(m);
    if (c.ends) {
      auto e = closed.wait();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->message(), "hub record larger than 1024 bytes");
      EXPECT_TRUE(conn->waitClosed());
    } else {
      ASSERT_TRUE(calls.waitFor(c.calls));
      EXPECT_FALSE(hub->Done().raised());
    }
    // waitFor accepts more calls than asked for, so the exact number is checked here. For the
    // ending cases it must be zero.
    EXPECT_EQ(calls.snapshot().size(), c.calls);
    hub->Close();
    // The hub holds handlers that point at this round's `closed` and `calls`, so it has to go
    // before they do.
    hub.reset();
  }
}

TEST_F(HubTest, NoThreadIsLeftAfterShutdown) {
  const size_t before = threadCount();
  dial();
  auto echo = std::async(std::launch::async, [&] {
    return hub->InvokeTimeoutRaw(std::chrono::seconds(5), "Echo", {"x"});
  });
  auto record = conn->nextRecord();
  ASSERT_TRUE(record);
  ASSERT_TRUE(conn->send(completion(idOf(*record), R"(,"result":"x")") + RS));
  ASSERT_TRUE(echo.get().ok());
  // The refusals' worker names itself once it runs, which may come a moment after the dial.
  EXPECT_EQ(settle(hubLoopCount, 4), 4u);
  hub->Close();
  EXPECT_EQ(settle(hubLoopCount, 0), 0u);  // the loops end on their own after shutdown
  hub.reset();
  EXPECT_EQ(hubThreadCount(), 0u);
  EXPECT_EQ(settle(threadCount, before), before);
}

TEST_F(HubTest, OwnerMayDropTheHubFromOnClose) {
  const size_t before = threadCount();
  dial();
  std::mutex mu;
  // The only owning pointer besides those inside the hub itself, so moving it out in onClose can
  // destroy the hub there.
  std::shared_ptr<Hub> owned = std::move(hub);
  std::promise<void> dropped;
  owned->OnClose([&](const Error&) {
    std::shared_ptr<Hub> last;
    {
      std::lock_guard lock(mu);
      // The pointer is moved out under the lock and released after it, so the hub is never
      // destroyed while `mu` is held.
      last = std::move(owned);
    }
    last.reset();  // the hub goes away on its own onClose task
    dropped.set_value();
  });
  conn->drop();
  auto f = dropped.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Polled, unlike in the test above: a thread cannot join itself, so the task that destroyed the
  // hub may still be running for a moment after `dropped` is set.
  EXPECT_EQ(settle(hubThreadCount, 0), 0u);
  EXPECT_EQ(settle(threadCount, before), before);
}

// ---- TLS and proxies ----

class HubTlsTest : public ::testing::Test {
 protected:
  ScriptedHub server{true};
  // Declared after `server`, because it is built from that server's root certificate.
  std::shared_ptr<const TrustRoots> roots = TrustRoots::fromPem({server.rootPem()}, {});
};

TEST_F(HubTlsTest, SecureConnection) {
  HttpClient http(TlsConfig{"127.0.0.1", roots});
  HubOptions options = testOptions();
  // The roots are given twice, once to the HTTP client and once to the hub options, since the dial
  // takes both.
  options.trustRoots = roots;
  auto r = DialHub(Clock::now() + std::chrono::seconds(10), {}, server.address(), http, options);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto conn = server.nextConnection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target(), "/hubs/remote?id=tok-1");
  auto call = std::async(std::launch::async, [&] {
    return (*r)->InvokeTimeoutRaw(std::chrono::seconds(5), "CreateVelloq");
  });
  EXPECT_EQ(idOf(*conn->nextRecord()), "1");
  ASSERT_TRUE(conn->send(completion("1", R"(,"result":{"code":"123456789"})") + RS));
  auto result = call.get();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->text, R"({"code":"123456789"})");
}

// An installed host dials its stored server through the program's client, which was made for
// the server named at start (or the default one): negotiation and WebSocket verify the name of
// the server dialled, not the client's.
TEST_F(HubTlsTest, TheServerDialledIsVerifiedNotTheClientsName) {
  HttpClient http(TlsConfig{"support.ostrane.com", roots});
  HubOptions options = testOptions();
  options.trustRoots = roots;
  auto r = DialHub(Clock::now() + std::chrono::seconds(10), {}, server.address("localhost"), http,
                   options);
  // The client was made for another name, so success here means the name check followed the
  // address passed to the dial.
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(server.nextConnection());
  (*r)->Close();
}

TEST_F(HubTlsTest, UntrustedCertificateFailsTheDial) {
  HttpClient http(TlsConfig{"127.0.0.1", roots});
  ScriptedHub other(true);  // its root signed nothing this server sends
  HubOptions options = testOptions();
  // The HTTP client above keeps the right root; only the hub options get the foreign one. A failed
  // dial therefore shows that these options are really used for verification.
  options.trustRoots = TrustRoots::fromPem({other.rootPem()}, {});
  auto r = DialHub(Clock::now() + std::chrono::seconds(10), {}, server.address(), http, options);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("tls"), std::string::npos) << r.error().message();
}

TEST_F(HubTlsTest, ThroughAnHttpConnectProxy) {
  testing::TestProxy proxy(server.port());
  const std::string proxyAddress = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The negotiate request reads the process's variables; the hub is given the same ones.
  for (const char* name : {"NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy", "https_proxy"}) {
    // Cleared so that no setting of the machine can route around the test proxy or compete with
    // the variable set next.
    unsetenv(name);
  }
  setenv("HTTPS_PROXY", proxyAddress.c_str(), 1);
  // Names under .test are reserved and do not resolve in public DNS, so the dial depends on the
  // proxy to reach the server by this name.
  HttpClient http(TlsConfig{"hub.test", roots});
  HubOptions options = testOptions();
  options.proxyEnvironment = ProxyEnvironment{proxyAddress, "", ""};
  options.trustRoots = roots;
  auto r = DialHub(Clock::now() + std::chrono::seconds(10), {}, server.address("hub.test"), http,
                   options);
  // Undone before the first assertion, so a failed dial cannot leave the variable set for tests
  // that run later in the same process.
  unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto conn = server.nextConnection();
  ASSERT_TRUE(conn);
  auto call = std::async(std::launch::async, [&] {
    return (*r)->InvokeTimeoutRaw(std::chrono::seconds(5), "HostOnline", {"123456789", "rt"});
  });
  EXPECT_EQ(
      conn->nextRecord(),
      R"({"type":1,"invocationId":"1","target":"HostOnline","arguments":["123456789","rt"]})");
  ASSERT_TRUE(conn->send(completion("1") + RS));
  EXPECT_TRUE(call.get().ok());
  (*r)->Close();
  EXPECT_TRUE(conn->waitClosed());
  // The proxy is asked for the host by name, not by a resolved address. Both connections use TLS,
  // so both must open a tunnel with the same CONNECT line.
  const std::string connect = "CONNECT hub.test:" + std::to_string(server.port()) + " HTTP/1.1";
  auto lines = proxy.requestLines();
  ASSERT_EQ(lines.size(), 2u);  // the negotiate request, then the WebSocket
  EXPECT_EQ(lines[0], connect);
  EXPECT_EQ(lines[1], connect);
}

}  // namespace
}  // namespace ov
