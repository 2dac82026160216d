#include "platform/wayland/screen_lock.h"

#include <gio/gio.h>

#include <string>

#include "base/format.h"
#include "base/log.h"
#include "platform/wayland/bus_loop.h"

namespace ov {

namespace {

constexpr const char* kInterface = "org.gnome.ScreenSaver";
// Who publishes the state, asked in this order: gnome-shell itself (its lock screen, under its
// own name), then whoever owns the screen saver's name (GNOME's own forwarder to the shell, which
// starts only on demand, or another desktop's screen saver).
constexpr const char* kPublishers[] = {"org.gnome.Shell.ScreenShield", "org.gnome.ScreenSaver"};
// The shell answers at once; a desktop that takes longer is not waited for.
constexpr int kAskTimeoutMs = 3000;

}  // namespace

Result<bool> screenLockActive(GVariant* value, std::string_view what) {
  if (!value) return errorf("%v: no value", what);
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE("(b)")))
    return errorf("%v is %v, not (b)", what, g_variant_get_type_string(value));
  gboolean active = FALSE;
  g_variant_get(value, "(b)", &active);
  return active != FALSE;
}

ScreenLockWatch::ScreenLockWatch(GDBusConnection* bus, std::function<void()> onLocked)
    : bus_(bus), onLocked_(std::move(onLocked)) {}

std::unique_ptr<ScreenLockWatch> ScreenLockWatch::start(GDBusConnection* bus,
                                                        std::function<void()> onLocked) {
  std::unique_ptr<ScreenLockWatch> watch(new ScreenLockWatch(bus, std::move(onLocked)));
  // Subscribed before asking: a lock between the answer and the subscription is not missed.
  for (const char* publisher : kPublishers)
    watch->subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus, publisher, kInterface, "ActiveChanged", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters,
           gpointer data) { static_cast<ScreenLockWatch*>(data)->heard(parameters); },
        watch.get(), nullptr));
  watch->askOnce();
  return watch;
}

ScreenLockWatch::~ScreenLockWatch() {
  for (unsigned id : subscriptions_)
    g_dbus_connection_signal_unsubscribe(bus_, id);
}

void ScreenLockWatch::askOnce() {
  GVariant* reply = nullptr;
  Error why;
  for (const char* publisher : kPublishers) {
    GError* error = nullptr;
    reply = g_dbus_connection_call_sync(bus_, publisher, kPath, kInterface, "GetActive", nullptr,
                                        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskTimeoutMs,
                                        nullptr, &error);
    if (reply) break;
    why = gerror(format("asking %v", publisher), error);
  }
  if (!reply) {
    logf(
        "desktop: the screen's lock state is not published (%v); a lock is seen once the "
        "desktop announces one",
        why);
    return;
  }
  Result<bool> active = screenLockActive(reply, "the screen saver's GetActive reply");
  g_variant_unref(reply);
  if (!active) {
    logf("desktop: %v; a lock is seen once the desktop announces one", active.error());
    return;
  }
  if (*active) lock("desktop: the screen is locked; no session opens behind it");
}

void ScreenLockWatch::heard(GVariant* parameters) {
  Result<bool> active = screenLockActive(parameters, "the screen saver's ActiveChanged signal");
  if (!active) {
    if (!badSignalLogged_) logf("desktop: %v; ignored", active.error());
    badSignalLogged_ = true;
    return;
  }
  if (*active) lock("desktop: the screen was locked; the session ends");
}

void ScreenLockWatch::lock(std::string_view logLine) {
  if (locked_) return;
  locked_ = true;
  logf("%v", logLine);
  if (onLocked_) onLocked_();
}

}  // namespace ov
