#include "platform/wayland/portal_session.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "platform/wayland/bus_loop.h"
#include "platform/wayland/eis_input.h"
#include "platform/wayland/screen_lock.h"

namespace ov {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr int kCallTimeoutMs = 30000;

// Asks that the grant be kept until revoked (it outlives this process), and brings the last
// one's token when there is one.
void askToRemember(GVariantBuilder* opts, const std::string& restoreToken) {
  g_variant_builder_add(opts, "{sv}", "persist_mode", g_variant_new_uint32(2));
  if (!restoreToken.empty())
    g_variant_builder_add(opts, "{sv}", "restore_token",
                          g_variant_new_string(restoreToken.c_str()));
}

// The grant of a session started without displays: its devices and token, no stream.
Result<PortalGrant> inputGrant(GVariant* results) {
  PortalGrant grant;
  if (!results) return Error("no answer to the start of the session");
  guint32 devices = 0;
  if (g_variant_lookup(results, "devices", "u", &devices)) grant.devices = devices;
  const char* token = nullptr;
  if (g_variant_lookup(results, "restore_token", "&s", &token)) grant.restoreToken = token;
  gboolean clipboard = FALSE;
  if (g_variant_lookup(results, "clipboard_enabled", "b", &clipboard)) grant.clipboard = clipboard;
  return grant;
}

}  // namespace

struct PortalSession::Loop final : BusLoop {
  std::string sessionHandle;
  unsigned closedSubscription = 0;
  unsigned tokenCounter = 0;
  std::function<void()> onClosed;
  // A locked screen ends the session. Loop thread only.
  std::unique_ptr<ScreenLockWatch> screenLock;
  bool closeOwed = false;  // loop thread only: ended by the lock, the portal still to be told
#ifdef OV_HAVE_EIS
  // Set during the handshake, reset as the session ends (both on the loop thread); read by the
  // input calls in between.
  std::unique_ptr<EisInput> eis;
#endif

  ~Loop() override {
    stop();
  }

  Target target() const override {
    return {kPortalName, kPortalPath, kRemoteDesktop, "the desktop portal"};
  }

  std::string nextToken() {
    return format("ov%v_%v", ::getpid(), ++tokenCounter);
  }

  // One request: subscribe to its answer, call, wait for the Response. Returns the results.
  Result<VariantRef> request(const char* interface, const char* method, GVariant* parameters,
                             const std::string& token, std::string_view step,
                             std::chrono::milliseconds limit, const std::stop_token& cancel) {
    struct Answer {
      bool done = false;
      std::uint32_t code = 2;
      VariantRef results;
    } answer;
    auto onResponse = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* params, gpointer data) {
      auto* a = static_cast<Answer*>(data);
      if (a->done) return;
      guint32 code = 2;
      GVariant* results = nullptr;
      g_variant_get(params, "(u@a{sv})", &code, &results);
      a->code = code;
      a->results = VariantRef(results);
      a->done = true;
    };
    if (cancel.stop_requested()) return errorf("%v withdrawn: the session ended", step);
    std::string path = portalRequestPath(uniqueName, token);
    unsigned id = g_dbus_connection_signal_subscribe(
        bus, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &answer, nullptr);
    // The match rule goes out before the call on the same connection, so the answer cannot
    // come before it.
    auto unsubscribe = [&] { g_dbus_connection_signal_unsubscribe(bus, id); };

    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, interface, method, parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      unsubscribe();
      return gerror(step, error);
    }
    g_variant_unref(reply);

    iterateUntil([&] { return answer.done; }, std::chrono::steady_clock::now() + limit, cancel);
    unsubscribe();
    if (!answer.done) {
      // Withdrawn, the desktop takes its dialog down.
      GVariant* closed = g_dbus_connection_call_sync(
          bus, kPortalName, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
          nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (closed) g_variant_unref(closed);
      if (cancel.stop_requested()) return errorf("%v withdrawn: the session ended", step);
      return errorf("%v got no answer within %v s", step,
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    if (Error e = portalResponseError(answer.code, step)) return e;
    return std::move(answer.results);
  }

  std::uint32_t cursorMode() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kScreenCast, "AvailableCursorModes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    // Stays 0 when the property cannot be read, which ends in mode 1. Examples: 7 gives 4, 3 gives
    // 2, 1 gives 1.
    std::uint32_t modes = 0;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) modes = g_variant_get_uint32(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    // The pointer beside the picture, so that its shape and position are known and it does not
    // count as a change of the picture; else drawn into the picture, so that the technician
    // sees it; else none at all.
    if (modes & 4) return 4;
    return (modes & 2) ? 2 : 1;
  }

  // The whole exchange up to a started session.
  Result<PortalGrant> handshake(const PortalOptions& options) {
    const bool remote = options.devices != 0;
    const char* sessionInterface = remote ? kRemoteDesktop : kScreenCast;
    const std::chrono::milliseconds quick(kCallTimeoutMs);
    screenLock = ScreenLockWatch::start(bus, [this] { screenLocked(); });
    if (screenLock->locked()) return Error("the screen is locked");

    // CreateSession
    {
      std::string token = nextToken();
      GVariantBuilder opts;
      g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&opts, "{sv}", "session_handle_token",
                            g_variant_new_string(nextToken().c_str()));
      auto results = request(sessionInterface, "CreateSession", g_variant_new("(a{sv})", &opts),
                             token, "creating the portal session", quick, options.cancel);
      if (!results) return results.error();
      auto handle = portalSessionHandle(results->v);
      if (!handle) return handle.error();
      sessionHandle = *handle;
    }
    closedSubscription = g_dbus_connection_signal_subscribe(
        bus, kPortalName, "org.freedesktop.portal.Session", "Closed", sessionHandle.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { static_cast<Loop*>(data)->lost(); },
        this, nullptr);

    if (remote) {
      std::string token = nextToken();
      GVariantBuilder opts;
      g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(options.devices));
      if (options.remember) askToRemember(&opts, options.restoreToken);
      auto results = request(kRemoteDesktop, "SelectDevices",
                             g_variant_new("(oa{sv})", sessionHandle.c_str(), &opts), token,
                             "choosing the input devices", quick, options.cancel);
      if (!results) return results.error();
    }
    if (options.shareDisplays) {
      std::uint32_t cursor = cursorMode();
      std::string token = nextToken();
      GVariantBuilder opts;
      g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(1));  // monitors
      g_variant_builder_add(&opts, "{sv}", "multiple",
                            g_variant_new_boolean(options.multipleDisplays));
      g_variant_builder_add(&opts, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
      // A screen cast alone is remembered with its displays.
      if (!remote && options.remember) askToRemember(&opts, options.restoreToken);
      auto results = request(kScreenCast, "SelectSources",
                             g_variant_new("(oa{sv})", sessionHandle.c_str(), &opts), token,
                             "choosing the displays", quick, options.cancel);
      if (!results) return results.error();
    }
    if (options.asking && !options.cancel.stop_requested()) options.asking();
    std::string token = nextToken();
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto results = request(sessionInterface, "Start",
                           g_variant_new("(osa{sv})", sessionHandle.c_str(), "", &opts), token,
                           "starting the portal session", options.consentLimit, options.cancel);
    if (!results) return results.error();
    auto grant = options.shareDisplays ? portalGrant(results->v) : inputGrant(results->v);
    if (!grant) return grant.error();
    if (screenLock->locked()) return Error("the screen was locked as the session started");
    if (!remote) grant->devices = 0;
    devices = grant->devices;
#ifdef OV_HAVE_EIS
    if (remote && options.eisInput) connectEis();
#endif
    return grant;
  }

#ifdef OV_HAVE_EIS
  // xdg-desktop-portal 1.17 and later hand out an EIS socket where the desktop's backend has
  // one; elsewhere, and when the connection fails, the input goes through the notify calls.
  void connectEis() {
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kPortalName, kPortalPath, kRemoteDesktop, "ConnectToEIS",
        g_variant_new("(o@a{sv})", sessionHandle.c_str(), emptyOptions()), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (!reply) {
      logf("input: through the portal's notify calls: %v",
           gerror("connecting to the portal's EIS", error));
      return;
    }
    Result<int> fd = eisSocketOfReply(reply, fds, "the portal");
    if (!fd) {
      logf("input: through the portal's notify calls: %v", fd.error());
      return;
    }
    auto connected = EisInput::connect(*fd);
    if (!connected) {
      logf("input: through the portal's notify calls: %v", connected.error());
      return;
    }
    eis = std::move(*connected);
    logf("input: through the portal's EIS connection");
  }
#endif

  // Runs on the loop thread when the Closed signal is dispatched. `onClosed` must not destroy the
  // PortalSession from here, because the destructor joins this very thread.
  void lost() {
    if (closed.exchange(true)) return;
    logf("the desktop portal closed the session");
    if (onClosed) onClosed();
  }

  void screenLocked() {
    if (closed.load()) return;
    closeOwed = true;
    if (closed.exchange(true)) return;
    if (onClosed) onClosed();
  }

  void endSession() override {
#ifdef OV_HAVE_EIS
    eis.reset();  // its releases go out before the session closes
#endif
    screenLock.reset();
    if (closedSubscription) g_dbus_connection_signal_unsubscribe(bus, closedSubscription);
    closedSubscription = 0;
    if (!sessionHandle.empty() && (!closed.exchange(true) || closeOwed)) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, kPortalName, sessionHandle.c_str(), "org.freedesktop.portal.Session", "Close",
          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
  }

  GVariant* emptyOptions() {
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
  }
};

Result<std::unique_ptr<PortalSession>> PortalSession::open(PortalOptions options) {
  auto loop = std::make_unique<Loop>();
  loop->onClosed = std::move(options.onClosed);
  Result<PortalGrant> grant = Error("the portal session did not start");
  Loop* l = loop.get();
  if (Error e = loop->run([l, &options, &grant]() -> Error {
        grant = l->handshake(options);
        return grant ? Error() : grant.error();
      }))
    return e;
  return std::unique_ptr<PortalSession>(new PortalSession(std::move(loop), std::move(*grant)));
}

PortalSession::PortalSession(std::unique_ptr<Loop> loop, PortalGrant grant)
    : loop_(std::move(loop)), grant_(std::move(grant)) {}

PortalSession::~PortalSession() {
  loop_->stop();
}

bool PortalSession::closed() const {
  return loop_->closed.load();
}

// Runs the call on the loop thread and blocks for the result. Called from a callback on that
// thread it would wait for a step that cannot start until the callback returns.
Result<int> PortalSession::openPipeWireRemote() {
  std::promise<Result<int>> done;
  auto answer = done.get_future();
  Loop* l = loop_.get();
  bool posted = l->post([l, &done] {
    if (l->closed.load() || !l->bus) {
      done.set_value(Error("the portal session is closed"));
      return;
    }
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        l->bus, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(o@a{sv})", l->sessionHandle.c_str(), l->emptyOptions()),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
        &error);
    if (!reply) {
      done.set_value(gerror("opening the PipeWire remote", error));
      return;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // The reply carries an index into the descriptor list, not a descriptor. g_unix_fd_list_get()
    // duplicates the entry, so the result outlives the list released next and is the caller's to
    // close.
    int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) {
      done.set_value(gerror("opening the PipeWire remote", error));
      return;
    }
    done.set_value(fd);
  });
  if (!posted) return Error("the portal session is closed");
  return answer.get();
}

EisInput* PortalSession::eisInput() const {
#ifdef OV_HAVE_EIS
  if (loop_->eis && !loop_->eis->closed()) return loop_->eis.get();
#endif
  return nullptr;
}

std::shared_ptr<const KeyboardLayout> PortalSession::keyboardLayout() const {
#ifdef OV_HAVE_EIS
  if (EisInput* eis = eisInput()) return eis->keyboardLayout();
#endif
  return nullptr;
}

void PortalSession::pointerMotionAbsolute(std::uint32_t stream, double x, double y) {
  Loop* l = loop_.get();
#ifdef OV_HAVE_EIS
  // EIS places the pointer in the desktop's logical space, not in the stream's; a session
  // without displays has only the desktop's.
  if (EisInput* eis = eisInput()) {
    if (!(l->devices & portal_device::kPointer)) return;
    for (const PortalStream& s : grant_.streams)
      if (s.node == stream) {
        x += s.x;
        y += s.y;
      }
    eis->pointerMotionAbsolute(x, y);
    return;
  }
#endif
  l->postNotify(
      portal_device::kPointer, "NotifyPointerMotionAbsolute",
      g_variant_new("(o@a{sv}udd)", l->sessionHandle.c_str(), l->emptyOptions(), stream, x, y));
}

void PortalSession::pointerButton(std::int32_t evdevButton, bool pressed) {
  Loop* l = loop_.get();
#ifdef OV_HAVE_EIS
  if (EisInput* eis = eisInput()) {
    if (l->devices & portal_device::kPointer)
      eis->pointerButton(static_cast<std::uint32_t>(evdevButton), pressed);
    return;
  }
#endif
  l->postNotify(portal_device::kPointer, "NotifyPointerButton",
                g_variant_new("(o@a{sv}iu)", l->sessionHandle.c_str(), l->emptyOptions(),
                              evdevButton, pressed ? 1u : 0u));
}

void PortalSession::pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) {
  Loop* l = loop_.get();
#ifdef OV_HAVE_EIS
  if (EisInput* eis = eisInput()) {
    if (l->devices & portal_device::kPointer)
      eis->scrollSteps(axis == 1 ? steps : 0, axis == 0 ? steps : 0);
    return;
  }
#endif
  l->postNotify(
      portal_device::kPointer, "NotifyPointerAxisDiscrete",
      g_variant_new("(o@a{sv}ui)", l->sessionHandle.c_str(), l->emptyOptions(), axis, steps));
}

void PortalSession::keyboardKeycode(std::int32_t evdevCode, bool pressed) {
  Loop* l = loop_.get();
#ifdef OV_HAVE_EIS
  if (EisInput* eis = eisInput()) {
    if (l->devices & portal_device::kKeyboard)
      eis->keyboardKey(static_cast<std::uint32_t>(evdevCode), pressed);
    return;
  }
#endif
  l->postNotify(portal_device::kKeyboard, "NotifyKeyboardKeycode",
                g_variant_new("(o@a{sv}iu)", l->sessionHandle.c_str(), l->emptyOptions(), evdevCode,
                              pressed ? 1u : 0u));
}

void PortalSession::keyboardKeysym(std::uint32_t keysym, bool pressed) {
  Loop* l = loop_.get();
#ifdef OV_HAVE_EIS
  // EIS has no keysyms: the press types the keymap's key, with its level, whole.
  if (EisInput* eis = eisInput()) {
    if ((l->devices & portal_device::kKeyboard) && pressed) eis->typeKeysym(keysym);
    return;
  }
#endif
  l->postNotify(portal_device::kKeyboard, "NotifyKeyboardKeysym",
                g_variant_new("(o@a{sv}iu)", l->sessionHandle.c_str(), l->emptyOptions(),
                              static_cast<gint32>(keysym), pressed ? 1u : 0u));
}

}  // namespace ov
