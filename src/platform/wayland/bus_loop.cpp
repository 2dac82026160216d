#include "platform/wayland/bus_loop.h"

#include <future>

#include "base/format.h"
#include "base/log.h"

namespace ov {

Error gerror(std::string_view what, GError* error) {
  Error e = errorf("%v: %v", what, error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return e;
}

Result<int> eisSocketOfReply(GVariant* reply, GUnixFDList* fds, std::string_view sender) {
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  GError* error = nullptr;
  const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (fd >= 0) return fd;
  if (error) return gerror(format("%v's EIS socket", sender), error);
  return errorf("%v sent no EIS socket", sender);
}

Result<GDBusConnection*> connectSessionBus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return gerror("no session bus", error);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) return gerror("session bus", error);
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

BusLoop::BusLoop() : context(g_main_context_new()), mainLoop_(g_main_loop_new(context, FALSE)) {}

BusLoop::~BusLoop() {
  for (auto& [method, parameters] : waiting_)
    g_variant_unref(parameters);
  g_main_loop_unref(mainLoop_);
  g_main_context_unref(context);
}

Error BusLoop::run(std::function<Error()> begin) {
  std::promise<Error> started;
  auto answer = started.get_future();
  thread_ = std::jthread([this, &begin, &started] {
    g_main_context_push_thread_default(context);
    Error e;
    if (auto connected = connectSessionBus())
      bus = *connected;
    else
      e = connected.error();
    if (!e) {
      uniqueName = g_dbus_connection_get_unique_name(bus);
      e = begin();
    }
    const bool ok = !e;
    if (!ok) {
      std::lock_guard lock(mu_);
      quitting_ = true;
    }
    started.set_value(std::move(e));
    if (ok) g_main_loop_run(mainLoop_);
    drain();
    flushInput();
    if (settleTimer_) {
      g_source_destroy(settleTimer_);
      g_source_unref(settleTimer_);
      settleTimer_ = nullptr;
    }
    if (firstMove_) {
      g_variant_unref(firstMove_);
      firstMove_ = nullptr;
    }
    if (bus) {
      endSession();
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      bus = nullptr;
    }
    // Answers still queued for this context are dropped with it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  });
  Error e = answer.get();
  if (e) thread_.join();
  return e;
}

void BusLoop::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
  }
  // The loop ends after the steps already posted.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        auto* loop = static_cast<BusLoop*>(data);
        loop->drain();
        g_main_loop_quit(loop->mainLoop_);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(idle, context);
  g_source_unref(idle);
  thread_.join();
}

bool BusLoop::post(std::function<void()> step) {
  bool first;
  {
    std::lock_guard lock(mu_);
    if (quitting_) return false;
    first = posted_.empty();
    posted_.push_back(std::move(step));
  }
  if (first) {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          static_cast<BusLoop*>(data)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
  }
  return true;
}

void BusLoop::drain() {
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard lock(mu_);
      if (posted_.empty()) return;
      step = std::move(posted_.front());
      posted_.pop_front();
    }
    step();
  }
}

bool BusLoop::iterateUntil(const std::function<bool()>& done,
                           std::chrono::steady_clock::time_point deadline,
                           const std::stop_token& cancel) {
  // A tick, so that the deadline is seen while nothing else happens.
  GSource* timer = g_timeout_source_new(100);
  g_source_set_callback(
      timer, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(timer, context);
  {
    std::stop_callback wake(cancel, [this] { g_main_context_wakeup(context); });
    while (!done() && !cancel.stop_requested() && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  return done();
}

void BusLoop::postNotify(std::uint32_t device, const char* method, GVariant* parameters) {
  g_variant_ref_sink(parameters);
  if (!(devices & device) || closed.load()) {
    g_variant_unref(parameters);
    return;
  }
  if (!post([this, method, parameters] { notify(method, parameters); }))
    g_variant_unref(parameters);
}

// One at a time: the desktop may handle calls that are in flight together on several threads,
// and a key release overtaking its press leaves the key held. The first refusal is logged.
void BusLoop::notify(const char* method, GVariant* parameters) {
  // Only the newest of the moves waiting together matters, and it keeps its place before the
  // presses that come after it.
  if (std::string_view(method) == kPointerMotionMethod && !waiting_.empty() &&
      std::string_view(waiting_.back().first) == kPointerMotionMethod) {
    g_variant_unref(waiting_.back().second);
    waiting_.back().second = parameters;
  } else {
    waiting_.emplace_back(method, parameters);
  }
  if (!inFlight_) sendNext();
}

void BusLoop::flushInput() {
  if (!bus || (!inFlight_ && waiting_.empty())) return;
  const auto deadline = std::chrono::steady_clock::now() + kInputFlushLimit;
  while ((inFlight_ || !waiting_.empty()) && !closed.load() &&
         std::chrono::steady_clock::now() < deadline) {
    // A tick, so that the deadline is seen while the desktop does not answer.
    GSource* timer = g_timeout_source_new(20);
    g_source_set_callback(
        timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
}

void BusLoop::sendNext() {
  while (!waiting_.empty()) {
    auto [method, parameters] = waiting_.front();
    waiting_.pop_front();
    if (closed.load() || !bus) {
      g_variant_unref(parameters);
      continue;
    }
    inFlight_ = true;
    inFlightMethod_ = method;
    if (firstMovesAnswered_ == 0 && std::string_view(method) == kPointerMotionMethod && !firstMove_)
      firstMove_ = g_variant_ref(parameters);
    const Target to = target();
    g_dbus_connection_call(
        bus, to.destination, to.path.c_str(), to.interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) g_variant_unref(reply);
          auto* loop = static_cast<BusLoop*>(data);
          if (error) {
            if (loop->bus && !loop->failedCallLogged_.exchange(true))
              logf("%v refused an input call: %v", loop->target().who, error->message);
            g_error_free(error);
          }
          loop->inFlight_ = false;
          if (loop->firstMovesAnswered_ < 2 &&
              std::string_view(loop->inFlightMethod_) == kPointerMotionMethod) {
            loop->firstMovesAnswered_++;
            loop->settleFirstMove();
            return;
          }
          loop->sendNext();
        },
        this);
    g_variant_unref(parameters);
    return;
  }
}

// Mutter 48 drops the moves of a new session's first moment (its pointer device is not ready
// yet): the pointer stays where it was, and the press after it reaches no window. The first
// move goes out once more after the pause, unless a newer move is already on its way or the
// session ends; on a
// desktop that took it the first time, a move to where the pointer is changes nothing.
void BusLoop::repeatFirstMove() {
  if (!firstMove_) return;
  GVariant* move = firstMove_;
  firstMove_ = nullptr;
  bool ending;
  {
    std::lock_guard lock(mu_);
    ending = quitting_;
  }
  if (ending ||
      (!waiting_.empty() && std::string_view(waiting_.front().first) == kPointerMotionMethod)) {
    g_variant_unref(move);
    return;
  }
  waiting_.emplace_front(kPointerMotionMethod, move);
}

void BusLoop::settleFirstMove() {
  if (closed.load() || !bus) return;
  inFlight_ = true;  // what is posted meanwhile waits in order; waiting moves still merge
  settleTimer_ = g_timeout_source_new(static_cast<guint>(kFirstMoveSettle.count()));
  g_source_set_callback(
      settleTimer_,
      [](gpointer data) -> gboolean {
        auto* loop = static_cast<BusLoop*>(data);
        g_source_unref(loop->settleTimer_);
        loop->settleTimer_ = nullptr;
        loop->inFlight_ = false;
        loop->repeatFirstMove();
        loop->sendNext();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(settleTimer_, context);
}

}  // namespace ov
