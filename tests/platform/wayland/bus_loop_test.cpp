// The input calls of a remote-desktop session's loop against a service on a private session bus
// (a dbus-daemon of the test's own) that answers as slowly as the test lets it: moves waiting
// behind a call are merged into the newest, in their place among the presses, and the calls
// still waiting when the loop stops reach the service before the session ends.

#include "platform/wayland/bus_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "wayland_test_support.h"

namespace ov {
namespace {

using Calls = std::vector<std::string>;

constexpr const char* kInterface = "org.ov.Test.Input";
constexpr const char* kPath = "/org/ov/Test/Input";
constexpr const char* kIntrospection = R"(<node><interface name="org.ov.Test.Input">
  <method name="NotifyPointerMotionAbsolute"><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
  <method name="NotifyPointerButton"><arg type="i" direction="in"/><arg type="b" direction="in"/></method>
  <method name="NotifyKeyboardKeycode"><arg type="u" direction="in"/><arg type="b" direction="in"/></method>
  <method name="Stop"/>
</interface></node>)";

// The desktop's side: records every call and answers input calls only when let (then each
// after `delayMs`); Stop at once. Runs on a thread of its own.
class SlowDesktop {
 public:
  SlowDesktop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(context_);
      auto connected = connectSessionBus();
      if (connected) {
        bus_ = *connected;
        name_ = g_dbus_connection_get_unique_name(bus_);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {&SlowDesktop::onCall, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, kPath, node->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        g_dbus_node_info_unref(node);
      }
      ready.set_value();
      g_main_loop_run(loop_);
      if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
  }
  ~SlowDesktop() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  const std::string& name() const { return name_; }

  // Answers the calls held so far and those after them, each `delayMs` after it came.
  void answer(unsigned delayMs) {
    std::promise<void> done;
    onThread([&] {
      holding_ = false;
      delayMs_ = delayMs;
      for (GDBusMethodInvocation* i : held_)
        reply(i);
      held_.clear();
      done.set_value();
    });
    done.get_future().wait();
  }

  Calls calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `n` calls came, at most a generous while.
  bool waitForCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<SlowDesktop*>(data);
    std::string m = method, line;
    if (m == "NotifyPointerMotionAbsolute") {
      double x = 0, y = 0;
      g_variant_get(parameters, "(dd)", &x, &y);
      line = format("move %d %d", static_cast<int>(x), static_cast<int>(y));
    } else if (m == "NotifyPointerButton") {
      gint32 button = 0;
      gboolean down = FALSE;
      g_variant_get(parameters, "(ib)", &button, &down);
      line = format("button %d %s", button, down ? "down" : "up");
    } else if (m == "NotifyKeyboardKeycode") {
      guint32 key = 0;
      gboolean down = FALSE;
      g_variant_get(parameters, "(ub)", &key, &down);
      line = format("key %d %s", static_cast<int>(key), down ? "down" : "up");
    } else {
      line = "stop";
    }
    {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(line);
    }
    self->cv_.notify_all();
    if (line == "stop")
      g_dbus_method_invocation_return_value(invocation, nullptr);
    else if (self->holding_)
      self->held_.push_back(invocation);
    else
      self->reply(invocation);
  }

  void reply(GDBusMethodInvocation* invocation) {
    if (delayMs_ == 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    GSource* timer = g_timeout_source_new(delayMs_);
    g_source_set_callback(
        timer,
        [](gpointer i) -> gboolean {
          g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(i), nullptr);
          return G_SOURCE_REMOVE;
        },
        invocation, nullptr);
    g_source_attach(timer, context_);
    g_source_unref(timer);
  }

  void onThread(std::function<void()> f) {
    auto* step = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        step, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  GMainContext* const context_;
  GMainLoop* const loop_;
  GDBusConnection* bus_ = nullptr;
  std::string name_;
  // Service thread only.
  bool holding_ = true;
  unsigned delayMs_ = 0;
  std::vector<GDBusMethodInvocation*> held_;
  std::mutex mu_;  // guards calls_
  std::condition_variable cv_;
  Calls calls_;
  std::thread thread_;
};

// A session's loop whose input calls go to the slow desktop, which it tells Stop at its end.
class TestLoop final : public BusLoop {
 public:
  explicit TestLoop(std::string service) : service_(std::move(service)) {}
  ~TestLoop() override { stop(); }
  Target target() const override { return {service_.c_str(), kPath, kInterface, "the desktop"}; }
  void endSession() override {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, service_.c_str(), kPath, kInterface, "Stop", nullptr,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  void move(int x, int y) {
    postNotify(1, kPointerMotionMethod, g_variant_new("(dd)", double(x), double(y)));
  }
  void button(int b, bool down) {
    postNotify(1, "NotifyPointerButton", g_variant_new("(ib)", b, down ? TRUE : FALSE));
  }
  void key(unsigned k, bool down) {
    postNotify(1, "NotifyKeyboardKeycode", g_variant_new("(ub)", k, down ? TRUE : FALSE));
  }
  // Returns once every step posted before it ran on the loop.
  void settle() {
    std::promise<void> done;
    ASSERT_TRUE(post([&] { done.set_value(); }));
    done.get_future().wait();
  }

 private:
  const std::string service_;
};

class BusLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1"});
    ASSERT_TRUE(
        bus_->waitForLine([](const std::string& l) { return l.rfind("unix:", 0) == 0; }, 10s))
        << "no private bus";
    for (const std::string& l : bus_->lines())
      if (l.rfind("unix:", 0) == 0) address_ = l;
    saved_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    desktop_ = std::make_unique<SlowDesktop>();
    ASSERT_FALSE(desktop_->name().empty());
    loop_ = std::make_unique<TestLoop>(desktop_->name());
    ASSERT_FALSE(loop_->run([this] {
      loop_->devices = 1;
      return Error();
    }));
  }
  void TearDown() override {
    loop_.reset();
    desktop_.reset();
    bus_.reset();
    if (saved_.empty())
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
  }

  std::unique_ptr<Child> bus_;
  std::string address_, saved_;
  std::unique_ptr<SlowDesktop> desktop_;
  std::unique_ptr<TestLoop> loop_;
};

// A press waits for its answer while the technician goes on moving: only the newest move of
// each run reaches the desktop, in its place between the presses. The session's first move goes
// out twice, the second time after the pause that follows it.
TEST_F(BusLoopTest, MovesWaitingBehindACallAreMergedInOrderWithThePresses) {
  loop_->button(272, true);
  for (int i = 1; i <= 50; ++i)
    loop_->move(i, i);
  loop_->button(272, false);
  for (int i = 51; i <= 100; ++i)
    loop_->move(i, 2 * i);
  loop_->button(273, true);
  loop_->button(273, false);
  loop_->settle();
  desktop_->answer(0);
  const Calls want = {"button 272 down", "move 50 50",      "move 50 50",   "button 272 up",
                      "move 100 200",    "button 273 down", "button 273 up"};
  ASSERT_TRUE(desktop_->waitForCalls(want.size()));
  loop_->settle();
  EXPECT_EQ(desktop_->calls(), want);
}

// The session ends while the desktop is slow: the releases queued by the end reach it before
// the session is stopped.
TEST_F(BusLoopTest, CallsStillWaitingAtTheEndGoOutBeforeTheSessionStops) {
  loop_->button(272, true);
  loop_->key(29, true);
  loop_->move(10, 10);
  loop_->move(20, 20);
  loop_->button(272, false);
  loop_->key(29, false);
  loop_->settle();
  desktop_->answer(40);
  loop_->stop();
  EXPECT_EQ(desktop_->calls(), (Calls{"button 272 down", "key 29 down", "move 20 20",
                                      "button 272 up", "key 29 up", "stop"}));
  // Nothing goes out once the loop stopped.
  loop_->button(272, true);
  EXPECT_EQ(desktop_->calls().size(), 6u);
}

}  // namespace
}  // namespace ov
