#pragma once
// The signalling hub client: one SignalR connection (JSON hub protocol over a WebSocket) to the
// support server's hub at "/hubs/remote".
//
// DialHub negotiates a connection token, opens the WebSocket, performs the SignalR handshake and
// starts four tasks: the read loop (records in), the ping loop (a ping record every 15 s), the
// dispatch loop (server calls handed to their handlers one at a time, from a queue of 512) and
// the refusal worker (the refusals of server calls that expect a result, from a queue of 256).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/url.h"
#include "frame/http_client.h"
#include "frame/proxy.h"
#include "frame/trust.h"

namespace ov {

// Sentinel errors, to be recognised with Error::is.
const Error& errHubClosed();         // "connection closed"
const Error& errDeadlineExceeded();  // "deadline exceeded": a call's time limit passed
const Error& errCancelled();         // "cancelled": the caller's stop token was triggered
const Error& errIoTimeout();         // "i/o timeout": a network read or write passed its deadline

// The text of the refusal sent for server calls that expect a result.
inline constexpr std::string_view kHubRefusalText = "Not supported by Velloq for Linux.";

// One argument of a hub call, encoded as JSON text when it is made. Accepts texts, numbers,
// flags, nullptr, std::optional (absent is null), json::RawJson (written as it is; empty is
// null) and anything nlohmann::ordered_json can be built from (records with a to_json).
class HubArg {
 public:
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, HubArg>)
      HubArg(const T& value) {  // NOLINT: implicit by design, so calls read Send("M", {a, b})
    json_ = encode(value, err_);
  }

  const std::string& json() const { return json_; }
  const Error& error() const { return err_; }

 private:
  template <class T>
  static std::string encode(const T& value, Error& err);
  static std::string encodeRaw(const json::RawJson& raw, Error& err);
  static std::string encodeText(std::string_view text);

  std::string json_;
  Error err_;
};

using HubArgs = std::vector<HubArg>;

// A server-to-client call: each argument as raw JSON. An error or exception is logged.
using HubHandler = std::function<Error(const std::vector<json::RawJson>& args)>;

// A completion: the raw result (possibly empty) and the error the server gave, if any.
struct HubResult {
  json::RawJson result;
  Error err;
};

// The part of the hub a session uses.
class Signaler {
 public:
  virtual ~Signaler() = default;

  // Calls a server method without waiting for anything.
  virtual Error Send(std::string_view method, HubArgs args = {}) = 0;
  // Calls a server method and waits at most `limit` for its completion; the raw result.
  virtual Result<json::RawJson> InvokeTimeoutRaw(Duration limit, std::string_view method,
                                                 HubArgs args = {}) = 0;

  // Like InvokeTimeoutRaw, decoding the result into `target`. An empty result counts as JSON
  // null, which leaves a flag or a record unchanged and resets an optional.
  template <class T>
  Error InvokeTimeout(Duration limit, T* target, std::string_view method, HubArgs args = {}) {
    Result<json::RawJson> raw = InvokeTimeoutRaw(limit, method, std::move(args));
    if (!raw) return raw.error();
    if (target == nullptr) return {};
    return json::decode(raw->empty() ? std::string_view("null") : std::string_view(raw->text),
                        *target);
  }
  // Without a result target: only the call's error.
  Error InvokeTimeout(Duration limit, std::nullptr_t, std::string_view method, HubArgs args = {}) {
    return InvokeTimeoutRaw(limit, method, std::move(args)).error();
  }
};

struct HubOptions {
  // The TLS and WebSocket handshakes together, and the wait for the SignalR handshake reply.
  Duration handshakeTimeout = std::chrono::seconds(15);
  Duration silenceTimeout = std::chrono::seconds(35);  // nothing received for this long: dead
  Duration pingInterval = std::chrono::seconds(15);
  Duration writeTimeout = std::chrono::seconds(15);  // each record written
  size_t maxMessageBytes = 8u << 20;                 // a larger message ends the connection
  size_t eventCapacity = 512;                        // server calls waiting for their handler
  // Refusals waiting to be written; past it a refusal is dropped (and counted), so that a flood
  // of calls costs neither a thread each nor unbounded memory.
  size_t refusalCapacity = 256;
  // Proxy variables; nothing means the process environment.
  std::optional<ProxyEnvironment> proxyEnvironment;
  // Roots for the WebSocket's TLS; nothing means tlsConfig() for the hub's host name.
  std::shared_ptr<const TrustRoots> trustRoots;
};

class Hub final : public Signaler {
 public:
  ~Hub() override;  // closes the connection locally when still open; joins every task
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Registers the handler for server calls of `method`; names match without regard to case; a
  // later registration replaces an earlier one.
  void On(std::string_view method, HubHandler handler);
  // Sets the function called, on a task of its own, when the connection is lost (not after
  // Close).
  void OnClose(std::function<void(const Error&)> fn);
  // Raised once the connection has shut down.
  const Signal& Done() const;
  // Why the connection shut down: none while open and after a local close.
  Error CloseError() const;

  // Calls a server method and waits for its completion, the deadline or `stop`.
  Result<json::RawJson> Invoke(Clock::time_point deadline, std::stop_token stop,
                               std::string_view method, HubArgs args = {});
  Result<json::RawJson> InvokeTimeoutRaw(Duration limit, std::string_view method,
                                         HubArgs args = {}) override;
  Error Send(std::string_view method, HubArgs args = {}) override;

  // Closes the connection locally: a close record, then the network connection. Once only.
  void Close();
  // Refusals dropped because their queue was full, over the connection's life.
  std::uint64_t DroppedRefusals() const;

  struct Core;

 private:
  friend Result<std::shared_ptr<Hub>> DialHub(Clock::time_point, std::stop_token, std::string_view,
                                              const HttpClient&, HubOptions);
  explicit Hub(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// One record from the server, with the fields the host acts on (keys in any letter case).
struct HubRecord {
  std::int64_t type = 0;
  std::string invocationId;
  std::string target;
  std::string error;
  std::vector<json::RawJson> arguments;  // of a server call (type 1), each trimmed
  std::optional<json::RawJson> result;   // of a completion (type 3), when the key is there
};
// Fails for a text that is not a JSON object, a field of the wrong type, or call arguments that
// are not a list.
Result<HubRecord> parseHubRecord(std::string_view text);

// Cuts the server's text stream into records at each 0x1E. A record may span messages; what
// waits for its separator is held to `maxRecordBytes`.
class HubRecordSplitter {
 public:
  explicit HubRecordSplitter(size_t maxRecordBytes) : max_(maxRecordBytes) {}
  // Hands every whole non-empty record of the held rest + `data` to `record` and holds the
  // unfinished rest; false once a record grows past the limit (the stream is then unusable).
  bool take(std::string_view data, const std::function<void(std::string_view)>& record);

 private:
  const size_t max_;
  std::string pending_;
};

// Checks the handshake reply that starts the server's first message: "{}" or an object whose
// "error" is empty, then 0x1E. Gives what follows the separator (the first records).
Result<std::string> readHandshakeReply(std::string_view message);

// Opens a hub connection to the server at `serverAddress`. The deadline and `stop` bound the
// negotiate request and the opening of the WebSocket; the SignalR handshake has its own limit.
Result<std::shared_ptr<Hub>> DialHub(Clock::time_point deadline, std::stop_token stop,
                                     std::string_view serverAddress, const HttpClient& http,
                                     HubOptions options = {});

// The hub address for a server address: trailing slashes removed, "/hubs/remote" appended.
Result<Url> hubUrl(std::string_view serverAddress);
// The WebSocket address for a hub address and connection token.
Url hubWebSocketUrl(const Url& hub, std::string_view token);

// ---- implementation of the templates ----

template <class T>
std::string HubArg::encode(const T& value, Error& err) {
  if constexpr (std::is_same_v<T, json::RawJson>) {
    return encodeRaw(value, err);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "null";
  } else if constexpr (json::detail::IsOptional<T>::value) {
    if (!value) return "null";
    return encode(*value, err);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return encodeText(std::string_view(value));
  } else {
    try {
      return json::dump(json::OrderedJson(value));
    } catch (const std::exception& e) {
      err = Error(std::string("json: ") + e.what());
      return {};
    }
  }
}

}  // namespace ov
