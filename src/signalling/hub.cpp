#include "signalling/hub.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "signalling/websocket.h"

namespace ov {

// The sentinels are function-local statics: built on first use, safely also when threads race, and
// handed out by reference, so callers share one object per kind of error.
const Error& errHubClosed() {
  static const Error e("connection closed");
  return e;
}
const Error& errDeadlineExceeded() {
  static const Error e("deadline exceeded");
  return e;
}
const Error& errCancelled() {
  static const Error e("cancelled");
  return e;
}
const Error& errIoTimeout() {
  static const Error e("i/o timeout");
  return e;
}

// The text is pasted into the record as it stands, so it is validated first: one malformed
// argument would spoil the whole record. An empty value becomes null, and surrounding white space
// is dropped.
std::string HubArg::encodeRaw(const json::RawJson& raw, Error& err) {
  if (raw.empty()) return "null";
  std::string_view v = json::trimJson(raw.text);
  if (Error e = json::validate(v)) {
    err = e;
    return {};
  }
  return std::string(v);
}

std::string HubArg::encodeText(std::string_view text) {
  return json::quoteString(text);
}

namespace {

// Carries its own 0x1E because it goes straight to the WebSocket before a Core exists. The ping
// and close records below have none, since Core::write appends it.
constexpr std::string_view kHandshakeRequest = "{\"protocol\":\"json\",\"version\":1}\x1e";
constexpr std::string_view kPingRecord = "{\"type\":6}";
constexpr std::string_view kCloseRecord = "{\"type\":7}";
constexpr char kSeparator = '\x1e';
// The hub's own close record must not hold its waiters up for long behind a stalled socket.
constexpr auto kCloseRecordLimit = std::chrono::seconds(1);

Error invalidHandshake() {
  return Error("invalid SignalR handshake");
}

// The arguments as the text of a JSON list; the first argument that could not be encoded fails.
Result<std::string> encodeArgs(const HubArgs& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].error()) return args[i].error();
    if (i > 0) out += ',';
    out += args[i].json();
  }
  out += ']';
  return out;
}

// The one-slot result queue of a waiting invocation.
struct PendingCall {
  std::mutex mu;  // guards result and closed
  // The "any" variant is needed for its waits that take a stop token.
  std::condition_variable_any cv;
  std::optional<HubResult> result;
  bool closed = false;

  // A second completion for the same id finds the slot full and is dropped.
  void deliver(HubResult r) {
    std::lock_guard lock(mu);
    if (result) return;
    result = std::move(r);
    cv.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

// The longest refusal queued: its fixed text and an invocation id of up to about 1 KiB.
constexpr size_t kMaxRefusalBytes = 1200;

// Threads of one connection. Every one is joined by joinAll, except the calling thread itself,
// which is detached (the owner may drop the hub from a handler or from onClose).
class TaskGroup {
 public:
  ~TaskGroup() { joinAll(); }

  void spawn(std::string name, std::function<void()> fn) {
    std::vector<Task> finished;
    {
      std::lock_guard lock(mu_);
      // Running tasks stay in front and finished ones move to the tail, so a long connection does
      // not pile up ended threads. They are moved out of the list before the erase, because
      // destroying a joinable jthread joins it, and that would happen under the lock.
      auto split = std::stable_partition(tasks_.begin(), tasks_.end(),
                                         [](const Task& t) { return !t.finished->load(); });
      finished.assign(std::make_move_iterator(split), std::make_move_iterator(tasks_.end()));
      tasks_.erase(split, tasks_.end());
      // Shared rather than a member of Task, because a detached thread may set it after the group
      // is gone.
      auto flag = std::make_shared<std::atomic<bool>>(false);
      std::jthread thread([name = std::move(name), fn = std::move(fn), flag] {
        // Linux takes at most 15 characters plus the terminator and rejects longer names, hence
        // the cut.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        // An exception leaving a thread function would terminate the process, so it ends here in
        // the log.
        try {
          fn();
        } catch (const std::exception& e) {
          logf("hub: task %s failed: %s", name, e.what());
        } catch (...) {
          logf("hub: task %s failed", name);
        }
        flag->store(true);
      });
      tasks_.push_back(Task{std::move(thread), std::move(flag)});
    }
    joinOrDetach(finished);
  }

  // Repeats until the list is empty, because a task being joined may itself spawn another. The
  // list is swapped out first so that such a spawn can take the lock while this thread waits.
  void joinAll() {
    for (;;) {
      std::vector<Task> all;
      {
        std::lock_guard lock(mu_);
        all.swap(tasks_);
      }
      if (all.empty()) return;
      joinOrDetach(all);
    }
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  static void joinOrDetach(std::vector<Task>& tasks) {
    for (Task& t : tasks) {
      if (!t.thread.joinable()) continue;
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }

  std::mutex mu_;  // guards tasks_
  std::vector<Task> tasks_;
};

// One writer at a time, with a deadline for the wait. Built on a condition variable rather than
// std::timed_mutex, whose timed lock the thread sanitizer of our toolchain does not see.
class WriteTurn {
 public:
  // On false the turn was not taken, and the caller must not call give. The flag is checked once
  // more when the deadline passes, so a turn freed at the last moment is still taken.
  bool takeUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!freed_.wait_until(lock, deadline, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void give() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;  // guards busy_
  std::condition_variable freed_;
  bool busy_ = false;
};

}  // namespace

struct Hub::Core : std::enable_shared_from_this<Hub::Core> {
  Core(HubOptions opts, std::unique_ptr<WebSocketConn> conn)
      : options(std::move(opts)),
        ws(std::move(conn)),
        events(options.eventCapacity),
        refusals(options.refusalCapacity) {}

  Error write(std::string_view record) {
    return write(record, Clock::now() + options.writeTimeout);
  }
  // Gives up at `deadline`, also while another write still holds the connection.
  Error write(std::string_view record, Clock::time_point deadline);
  void shutdown(Error err);
  void readLoop(std::string initial);
  // Hands every whole record of what `splitter` holds + `data` to handleRecord; false (and the
  // connection shut down) for a record over the limit.
  bool takeRecords(HubRecordSplitter& splitter, std::string_view data);
  void handleRecord(std::string_view record);
  void pingLoop();
  void dispatchLoop();
  // Writes the queued refusals, one after the other.
  void refuseLoop();
  // Queues one refusal; a full queue drops it and counts it.
  void refuse(std::string refusal);

  const HubOptions options;
  const std::unique_ptr<WebSocketConn> ws;

  WriteTurn writeTurn;  // taken for the whole of every write

  std::mutex mu;  // guards nextId, pending, handlers, onClose and closeErr
  uint64_t nextId = 0;
  std::unordered_map<std::string, std::shared_ptr<PendingCall>> pending;
  std::unordered_map<std::string, HubHandler> handlers;  // by lower-case method name
  std::function<void(const Error&)> onClose;
  Error closeErr;

  BoundedQueue<std::function<void()>> events;
  BoundedQueue<std::string> refusals;                // written by the one refusal worker
  std::atomic<std::uint64_t> refusalsDropped{0};     // not yet logged
  std::atomic<std::uint64_t> refusalsDroppedAll{0};  // over the connection's life
  Signal done;
  std::stop_source stopping;  // requested right after done is raised
  std::atomic<bool> closeOnce{false};
  TaskGroup tasks;
};

// One deadline covers both the wait for the turn and the write itself. With 15 s allowed, a writer
// that waits 10 s for its turn has 5 s left for the socket.
Error Hub::Core::write(std::string_view record, Clock::time_point deadline) {
  std::string message;
  message.reserve(record.size() + 1);
  message.append(record);
  message.push_back(kSeparator);
  if (!writeTurn.takeUntil(deadline)) return errIoTimeout();
  Error err = ws->writeText(message, deadline);
  writeTurn.give();
  return err;
}

void Hub::Core::shutdown(Error err) {
  if (closeOnce.exchange(true)) return;
  {
    std::lock_guard lock(mu);
    closeErr = err;
  }
  if (!err) (void)write(kCloseRecord, Clock::now() + kCloseRecordLimit);
  done.raise();
  stopping.request_stop();
  events.close();
  refusals.close();
  ws->close();
  std::function<void(const Error&)> cb;
  {
    std::lock_guard lock(mu);
    cb = onClose;
  }
  if (cb && err) {
    tasks.spawn("hub-onclose", [cb = std::move(cb), err] { cb(err); });
  }
}

// The initial text is what followed the handshake reply in the same message. It goes through the
// same splitter, so a record begun there can be finished by the next message.
void Hub::Core::readLoop(std::string initial) {
  HubRecordSplitter splitter(options.maxMessageBytes);
  if (!takeRecords(splitter, initial)) return;
  for (;;) {
    // The deadline is renewed for each message, so whatever arrives, a server ping included,
    // restarts the silence limit.
    Result<std::string> message = ws->read(Clock::now() + options.silenceTimeout);
    if (!message) {
      shutdown(message.error());
      return;
    }
    if (!takeRecords(splitter, *message)) return;
  }
}

bool Hub::Core::takeRecords(HubRecordSplitter& splitter, std::string_view data) {
  if (splitter.take(data, [this](std::string_view record) { handleRecord(record); })) return true;
  shutdown(errorf("hub record larger than %d bytes", options.maxMessageBytes));
  return false;
}

void Hub::Core::handleRecord(std::string_view record) {
  Result<HubRecord> parsed = parseHubRecord(record);
  if (!parsed) return;
  const std::string& id = parsed->invocationId;
  const std::string& errorText = parsed->error;

  switch (parsed->type) {
    case 1: {
      std::string target = std::move(parsed->target);
      std::vector<json::RawJson> args = std::move(parsed->arguments);
      HubHandler handler;
      {
        std::lock_guard lock(mu);
        auto it = handlers.find(toLowerAscii(target));
        if (it != handlers.end()) handler = it->second;
      }
      if (!handler || !id.empty()) {
        if (id.empty()) return;
        // The host never answers a server call with a result; it refuses it.
        std::string refusal = "{\"error\":" + json::quoteString(kHubRefusalText) +
                              ",\"invocationId\":" + json::quoteString(id) + ",\"type\":3}";
        refuse(std::move(refusal));
        return;
      }
      auto call = [handler = std::move(handler), args = std::move(args),
                   target = std::move(target)] {
        try {
          if (Error e = handler(args)) logf("hub: handler for %q failed: %v", target, e);
        } catch (const std::exception& e) {
          logf("hub: handler for %q failed: %s", target, e.what());
        } catch (...) {
          logf("hub: handler for %q failed", target);
        }
      };
      // Waits while the queue is full, which slows reading down; dropped only at shutdown.
      (void)events.push(std::move(call), stopping.get_token());
      return;
    }
    case 3: {
      std::shared_ptr<PendingCall> call;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(id);
        if (it != pending.end()) call = it->second;
      }
      if (!call) return;
      HubResult result;
      if (parsed->result) result.result = std::move(*parsed->result);
      if (!errorText.empty()) result.err = Error(errorText);
      call->deliver(std::move(result));
      return;
    }
    case 7:
      shutdown(Error(errorText.empty() ? std::string("server closed the connection") : errorText));
      return;
    default:
      return;  // pings and unknown types
  }
}

void Hub::Core::pingLoop() {
  Ticker ticker(options.pingInterval);
  std::stop_token stop = stopping.get_token();
  while (ticker.wait(stop)) {
    // A ping that cannot be written in time also ends the connection, even if it merely waited
    // behind another writer for the whole write timeout.
    if (Error e = write(kPingRecord)) {
      shutdown(e);
      return;
    }
  }
}

void Hub::Core::refuse(std::string refusal) {
  // The queue's memory stays small too: a refusal that would carry an outsized invocation id
  // is dropped like one that finds the queue full.
  if (refusal.size() <= kMaxRefusalBytes && refusals.tryPush(std::move(refusal))) return;
  // One line for the connection's first; the worker logs the counts, at most once a second.
  if (refusalsDroppedAll.fetch_add(1) == 0)
    logf("hub: more than %d refusals waiting; dropping the extra ones",
         static_cast<std::int64_t>(refusals.capacity()));
  refusalsDropped.fetch_add(1);
}

void Hub::Core::refuseLoop() {
  constexpr Duration kDropLogPeriod = std::chrono::seconds(1);
  Clock::time_point lastDropLog{};
  auto logDropped = [&](bool now) {
    if (!now && Clock::now() - lastDropLog < kDropLogPeriod) return;
    if (std::uint64_t n = refusalsDropped.exchange(0); n > 0) {
      logf("hub: %d refusals dropped while their queue was full", static_cast<std::int64_t>(n));
      lastDropLog = Clock::now();
    }
  };
  std::stop_token stop = stopping.get_token();
  while (!done.raised()) {
    std::optional<std::string> refusal = refusals.popFor(kDropLogPeriod, stop);
    if (refusal && !done.raised()) {
      if (Error e = write(*refusal)) logf("hub: refusal not sent: %v", e);
    }
    if (refusals.size() == 0) logDropped(false);
  }
  logDropped(true);
}

// Handlers run one after another here, in order of arrival, so a slow one delays those behind it.
// A handler may wait in Invoke, because completions are delivered by the read task, as long as the
// queue has room and reading goes on.
void Hub::Core::dispatchLoop() {
  std::stop_token stop = stopping.get_token();
  while (auto call = events.pop(stop)) {
    if (done.raised()) return;  // calls still queued at shutdown are dropped
    (*call)();
  }
}

// Shutdown comes first because the tasks end only once it has signalled them. If the hub is
// dropped on one of its own tasks, that thread is detached, and the Core reference held by the
// long-running tasks keeps the state alive until they end.
Hub::~Hub() {
  core_->shutdown(Error());
  core_->tasks.joinAll();
}

void Hub::On(std::string_view method, HubHandler handler) {
  std::lock_guard lock(core_->mu);
  core_->handlers[toLowerAscii(method)] = std::move(handler);
}

void Hub::OnClose(std::function<void(const Error&)> fn) {
  std::lock_guard lock(core_->mu);
  core_->onClose = std::move(fn);
}

const Signal& Hub::Done() const {
  return core_->done;
}

Error Hub::CloseError() const {
  std::lock_guard lock(core_->mu);
  return core_->closeErr;
}

Result<json::RawJson> Hub::Invoke(Clock::time_point deadline, std::stop_token stop,
                                  std::string_view method, HubArgs args) {
  auto encoded = encodeArgs(args);
  if (!encoded) return encoded.error();

  auto call = std::make_shared<PendingCall>();
  std::string id;
  {
    // Registered before the record is written, since the completion may arrive on the read task
    // before write returns.
    std::lock_guard lock(core_->mu);
    id = std::to_string(++core_->nextId);
    core_->pending.emplace(id, call);
  }
  // Removes the id on whichever path leaves the function, so that abandoned calls do not collect
  // in the map.
  struct Forget {
    Core& core;
    const std::string& id;
    ~Forget() {
      std::lock_guard lock(core.mu);
      core.pending.erase(id);
    }
  } forget{*core_, id};

  if (core_->done.raised()) return errHubClosed();
  std::string record = "{\"type\":1,\"invocationId\":" + json::quoteString(id) +
                       ",\"target\":" + json::quoteString(method) + ",\"arguments\":" + *encoded +
                       "}";
  if (Error e = core_->write(record)) return e;

  // If shutdown already happened, the callback runs right here and closes the call, so no wake-up
  // is lost between the check above and the wait. It must be declared before the lock: the
  // callback takes call->mu, and its destructor waits for a callback still running. Locals are
  // destroyed in reverse, so the lock is released first; the other order could deadlock.
  std::stop_callback onDone(core_->stopping.get_token(), [call] { call->close(); });
  std::unique_lock lock(call->mu);
  auto ready = [&] { return call->result.has_value() || call->closed; };
  // The largest time point stands for no time limit; the stop token and a shutdown still end the
  // wait.
  if (deadline == Clock::time_point::max()) {
    call->cv.wait(lock, stop, ready);
  } else {
    call->cv.wait_until(lock, stop, deadline, ready);
  }
  // Looked at first, so a completion that has arrived wins over a shutdown, cancellation or
  // deadline at the same moment.
  if (call->result) {
    if (call->result->err) return call->result->err;
    return call->result->result;
  }
  if (call->closed) return errHubClosed();
  if (stop.stop_requested()) return errCancelled();
  return errDeadlineExceeded();
}

Result<json::RawJson> Hub::InvokeTimeoutRaw(Duration limit, std::string_view method, HubArgs args) {
  return Invoke(Clock::now() + limit, {}, method, std::move(args));
}

// Leaves out the invocationId, so the server sends no completion. Success means that the record
// was written, not that the method ran.
Error Hub::Send(std::string_view method, HubArgs args) {
  auto encoded = encodeArgs(args);
  if (!encoded) return encoded.error();
  if (core_->done.raised()) return errHubClosed();
  return core_->write("{\"type\":1,\"target\":" + json::quoteString(method) +
                      ",\"arguments\":" + *encoded + "}");
}

// Does not join the tasks, which is left to the destructor. After an earlier shutdown it has no
// effect, and the first reason stands.
void Hub::Close() {
  core_->shutdown(Error());
}

std::uint64_t Hub::DroppedRefusals() const {
  return core_->refusalsDroppedAll.load();
}

Result<Url> hubUrl(std::string_view serverAddress) {
  // A path of "/a//" therefore becomes "/a/hubs/remote", without doubled slashes.
  while (!serverAddress.empty() && serverAddress.back() == '/')
    serverAddress.remove_suffix(1);
  return parseUrl(std::string(serverAddress) + "/hubs/remote");
}

// Schemes other than http and https pass unchanged. The token replaces the whole query and is
// escaped, because characters such as "+" or "&" would change its meaning there.
Url hubWebSocketUrl(const Url& hub, std::string_view token) {
  Url ws = hub;
  std::string scheme = toLowerAscii(hub.scheme);
  if (scheme == "http") ws.scheme = "ws";
  if (scheme == "https") ws.scheme = "wss";
  ws.rawQuery = "id=" + queryEscape(token);
  return ws;
}

Result<HubRecord> parseHubRecord(std::string_view text) {
  auto obj = json::Object::parse(text);
  if (!obj) return obj.error();
  HubRecord out;
  if (Error e = obj->get("type", out.type)) return e;
  if (Error e = obj->get("invocationId", out.invocationId)) return e;
  if (Error e = obj->get("target", out.target)) return e;
  if (Error e = obj->get("error", out.error)) return e;
  if (out.type == 1) {
    // Missing, blank and null arguments all count as an empty list; another value that is not a
    // list fails the record.
    if (auto raw = obj->raw("arguments");
        raw && !json::trimJson(*raw).empty() && json::trimJson(*raw) != "null") {
      auto parts = json::splitArray(*raw);
      if (!parts) return parts.error();
      out.arguments.reserve(parts->size());
      for (std::string_view part : *parts)
        out.arguments.push_back({std::string(json::trimJson(part))});
    }
  }
  if (out.type == 3) {
    // A result of null is kept as the text "null", while a missing key leaves the optional empty.
    if (auto raw = obj->raw("result"))
      out.result = json::RawJson{std::string(json::trimJson(*raw))};
  }
  return out;
}

// With "ab" held, the data "cd", 0x1E, "ef" yields the record "abcd" and holds "ef". The limit
// counts a record without its separator, and a record of exactly that size passes. Records ahead
// of an oversized one have already been handed over when it returns false. The views are valid
// only during the callback.
bool HubRecordSplitter::take(std::string_view data,
                             const std::function<void(std::string_view)>& record) {
  size_t start = 0;
  for (size_t sep; (sep = data.find(kSeparator, start)) != std::string_view::npos;
       start = sep + 1) {
    std::string_view piece = data.substr(start, sep - start);
    // With nothing held, the record lies whole inside data and is passed on without a copy.
    if (pending_.empty()) {
      if (piece.size() > max_) return false;
      if (!piece.empty()) record(piece);
      continue;
    }
    if (pending_.size() + piece.size() > max_) return false;
    pending_.append(piece);
    record(pending_);
    pending_.clear();
  }
  std::string_view rest = data.substr(start);
  // Checked before the separator arrives, so an endless record cannot grow the buffer past the
  // limit.
  if (pending_.size() + rest.size() > max_) return false;
  pending_.append(rest);
  // Clearing a string keeps its memory, so after a record above 64 KiB the buffer is swapped for a
  // fresh one rather than kept for the life of the connection.
  if (pending_.empty() && pending_.capacity() > (64u << 10)) std::string().swap(pending_);
  return true;
}

// The whole reply must lie in this one message. "{}" and 0x1E give an empty rest; if a ping record
// follows, the rest is that record with its own separator, ready for the read loop.
Result<std::string> readHandshakeReply(std::string_view message) {
  size_t sep = message.find(kSeparator);
  if (sep == std::string_view::npos) return invalidHandshake();
  auto handshake = json::Object::parse(message.substr(0, sep));
  std::string handshakeError;
  if (!handshake || handshake->get("error", handshakeError)) return invalidHandshake();
  if (!handshakeError.empty()) return Error(handshakeError);
  return std::string(message.substr(sep + 1));
}

Result<std::shared_ptr<Hub>> DialHub(Clock::time_point deadline, std::stop_token stop,
                                     std::string_view serverAddress, const HttpClient& http,
                                     HubOptions options) {
  auto hub = hubUrl(serverAddress);
  if (!hub) return hub.error();

  HttpRequest request;
  request.method = "POST";
  request.url = hub->toString() + "/negotiate?negotiateVersion=1";
  auto response = http.send(request, deadline, stop);
  if (!response) return response.error();
  if (response->status != 200) {
    return errorf("negotiate failed: %s", response->statusText.empty()
                                              ? std::to_string(response->status)
                                              : response->statusText);
  }
  auto reply = json::Object::parse(response->body);
  if (!reply) return reply.error();
  std::string token, connectionId, serverError;
  if (Error e = reply->get("connectionToken", token)) return e;
  if (Error e = reply->get("connectionId", connectionId)) return e;
  if (Error e = reply->get("error", serverError)) return e;
  if (!serverError.empty()) return Error(serverError);
  if (token.empty()) token = connectionId;

  WebSocketDialParams params;
  params.url = hubWebSocketUrl(*hub, token);
  Url proxyTarget = params.url;
  proxyTarget.scheme = toLowerAscii(params.url.scheme) == "wss" ? "https" : "http";
  auto proxy = proxyFor(proxyTarget, options.proxyEnvironment ? *options.proxyEnvironment
                                                              : ProxyEnvironment::fromProcess());
  if (!proxy) return proxy.error();
  params.proxy = *proxy;
  params.tls = options.trustRoots ? TlsConfig{hub->hostname(), options.trustRoots}
                                  : tlsConfig(hub->hostname());
  params.deadline = std::min(deadline, Clock::now() + options.handshakeTimeout);
  params.stop = stop;
  params.readLimit = options.maxMessageBytes;
  auto dialed = WebSocketConn::dial(params);
  if (!dialed) return dialed.error();
  std::unique_ptr<WebSocketConn> ws = std::move(*dialed);

  if (Error e = ws->writeText(kHandshakeRequest, Clock::now() + options.writeTimeout)) {
    ws->close();
    return e;
  }
  auto message = ws->read(Clock::now() + options.handshakeTimeout);
  if (!message) {
    ws->close();
    return message.error();
  }
  Result<std::string> rest = readHandshakeReply(*message);
  if (!rest) {
    ws->close();
    return rest.error();
  }

  auto core = std::make_shared<Hub::Core>(std::move(options), std::move(ws));
  core->tasks.spawn("hub-read",
                    [core, rest = std::move(*rest)]() mutable { core->readLoop(std::move(rest)); });
  core->tasks.spawn("hub-ping", [core] { core->pingLoop(); });
  core->tasks.spawn("hub-dispatch", [core] { core->dispatchLoop(); });
  core->tasks.spawn("hub-refuse", [core] { core->refuseLoop(); });
  return std::shared_ptr<Hub>(new Hub(std::move(core)));
}

}  // namespace ov
