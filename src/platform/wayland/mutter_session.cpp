#include "platform/wayland/mutter_session.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "platform/wayland/bus_loop.h"
#ifdef OV_HAVE_EIS
#include "platform/wayland/eis_input.h"
#endif
#include "platform/wayland/mutter_answers.h"
#include "platform/wayland/screen_lock.h"

namespace ov {

namespace {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr int kCallTimeoutMs = 10000;
// The pointer comes beside the pictures, as stream metadata.
constexpr std::uint32_t kCursorMetadata = 2;

}  // namespace

struct MutterSession::Loop final : BusLoop {
  struct Stream {
    std::string path;
    std::uint32_t node = 0;
    PortalStream place;
  };

  std::string rdPath;
  std::string scPath;
  // Written before the session starts; afterwards only the nodes change, on the loop thread,
  // until open() returns. Then only read.
  std::vector<Stream> streams;
  std::vector<unsigned> subscriptions;
  bool started = false;  // loop thread only
  std::function<void()> onClosed;
  // The clipboard's hold on this session; loop thread only, set before open() returns.
  std::unique_ptr<MutterClipboardLink> clipboardLink;
  Error streamError;  // loop thread only, until open() returns
  // A locked screen ends the session; mutter itself would keep it running. Loop thread only.
  std::unique_ptr<ScreenLockWatch> screenLock;
  bool stopOwed = false;  // loop thread only: ended by the lock, mutter still to be told

  std::mutex keysMu;       // guards heldKeys
  std::set<int> heldKeys;  // evdev codes pressed and not released yet

#ifdef OV_HAVE_EIS
  // Input through mutter's EIS socket where the session offers one; set before open() returns
  // and dropped only as the session ends, so the input calls read it without a lock.
  std::unique_ptr<EisInput> eis;
#endif

  ~Loop() override {
    stop();
  }

  Target target() const override {
    return {kRemoteDesktop, rdPath, kRemoteDesktopSession, "mutter"};
  }

  Result<VariantRef> call(const char* destination, const std::string& path, const char* interface,
                          const char* method, GVariant* parameters, const char* replyType,
                          std::string_view step) {
    // Without `replyType` the reply's type is the parser's to check.
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, destination, path.c_str(), interface, method, parameters,
                                    replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) return gerror(step, error);
    return VariantRef(reply);
  }

  Result<VariantRef> property(const char* destination, const std::string& path,
                              const char* interface, const char* name, std::string_view step) {
    return call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", interface, name), "(v)", step);
  }

  void subscribe(const char* sender, const std::string& path, const char* interface,
                 const char* signal, GDBusSignalCallback callback, gpointer data) {
    subscriptions.push_back(
        g_dbus_connection_signal_subscribe(bus, sender, interface, signal, path.c_str(), nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr));
  }

  static void onClosedSignal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                             const gchar*, GVariant*, gpointer data) {
    static_cast<Loop*>(data)->lost(interface);
  }

  Error begin(const MutterOptions& options) {
    screenLock = ScreenLockWatch::start(bus, [this] { screenLocked(); });
    if (screenLock->locked()) return Error("the screen is locked");
    auto state = call(kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState",
                      nullptr, nullptr, "reading the display configuration");
    if (!state) return state.error();
    auto monitors = mutterMonitors(state->v);
    if (!monitors) return monitors.error();

    auto rd = call(kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "CreateSession", nullptr,
                   "(*)", "creating the remote-desktop session");
    if (!rd) return rd.error();
    auto rdSession = mutterObjectPath(rd->v, "creating the remote-desktop session");
    if (!rdSession) return rdSession.error();
    rdPath = *rdSession;
    subscribe(kRemoteDesktop, rdPath, kRemoteDesktopSession, "Closed", &onClosedSignal, this);

    auto idReply = property(kRemoteDesktop, rdPath, kRemoteDesktopSession, "SessionId",
                            "reading the remote-desktop session's id");
    if (!idReply) return idReply.error();
    auto id = mutterStringProperty(idReply->v, "the remote-desktop session's id");
    if (!id) return id.error();

    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id",
                          g_variant_new_string(id->c_str()));
    auto sc = call(kScreenCast, kScreenCastPath, kScreenCast, "CreateSession",
                   g_variant_new("(a{sv})", &props), "(*)", "creating the screen-cast session");
    if (!sc) return sc.error();
    auto scSession = mutterObjectPath(sc->v, "creating the screen-cast session");
    if (!scSession) return scSession.error();
    scPath = *scSession;
    subscribe(kScreenCast, scPath, kScreenCastSession, "Closed", &onClosedSignal, this);

    for (const MutterMonitor& m : *monitors) {
      if (options.cancel.stop_requested()) return Error("the session ended before it started");
      std::string step = format("recording monitor %v", m.connector);
      GVariantBuilder opts;
      g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&opts, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorMetadata));
      auto recorded = call(kScreenCast, scPath, kScreenCastSession, "RecordMonitor",
                           g_variant_new("(sa{sv})", m.connector.c_str(), &opts), "(*)", step);
      if (!recorded) return recorded.error();
      auto path = mutterObjectPath(recorded->v, step.c_str());
      if (!path) return path.error();
      auto params = property(kScreenCast, *path, kScreenCastStream, "Parameters", step);
      if (!params) return params.error();
      GVariant* value = nullptr;
      g_variant_get(params->v, "(v)", &value);
      Result<PortalStream> place = mutterStreamPlace(value);
      g_variant_unref(value);
      if (!place) return errorf("%v: %v", step, place.error());
      streams.push_back(Stream{*path, 0, *place});
    }
    // Subscribed once the list no longer moves: the callbacks find their stream by path.
    for (const Stream& s : streams) {
      subscribe(
          kScreenCast, s.path, kScreenCastStream, "PipeWireStreamAdded",
          [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
             GVariant* parameters, gpointer data) {
            auto* loop = static_cast<Loop*>(data);
            Result<std::uint32_t> node = mutterStreamNode(parameters);
            for (Stream& s : loop->streams) {
              if (s.path != path) continue;
              if (node)
                s.node = *node;
              else if (!loop->streamError)
                loop->streamError = node.error();
            }
          },
          this);
    }

    if (options.cancel.stop_requested()) return Error("the session ended before it started");
    auto start = call(kRemoteDesktop, rdPath, kRemoteDesktopSession, "Start", nullptr, "()",
                      "starting the remote-desktop session");
    if (!start) return start.error();
    started = true;

    auto allNamed = [this] {
      if (streamError || closed.load()) return true;
      for (const Stream& s : streams)
        if (s.node == 0) return false;
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + options.startLimit;
    if (!iterateUntil(allNamed, deadline, options.cancel)) {
      if (options.cancel.stop_requested()) return Error("the session ended before it started");
      return errorf("mutter named no PipeWire node for a stream within %v s",
                    options.startLimit.count());
    }
    if (streamError) return streamError;
    if (screenLock->locked()) return Error("the screen was locked as the session started");
    if (closed.load()) return Error("mutter ended the session as it started");
    devices = options.input ? portal_device::kKeyboard | portal_device::kPointer : 0;
    if (options.clipboard) {
      auto linked = options.clipboard->link(*this, rdPath);
      if (linked)
        clipboardLink = std::move(*linked);
      else
        logf("clipboard unavailable: %v", linked.error());
    }
#ifdef OV_HAVE_EIS
    if (options.input && options.eisInput) connectEis();
#endif
    return {};
  }

#ifdef OV_HAVE_EIS
  // Mutter 45 and later hand out an EIS socket; mutter 43 knows no such call and keeps to the
  // notify calls, as does a session whose EIS connection fails.
  void connectEis() {
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kRemoteDesktop, rdPath.c_str(), kRemoteDesktopSession, "ConnectToEIS",
        g_variant_new("(@a{sv})", g_variant_new("a{sv}", nullptr)), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (!reply) {
      bool unknown = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
      Error e = gerror("connecting to mutter's EIS", error);
      if (unknown)
        logf("input: through mutter's notify calls (this mutter has no ConnectToEIS)");
      else
        logf("input: through mutter's notify calls: %v", e);
      return;
    }
    Result<int> fd = eisSocketOfReply(reply, fds, "mutter");
    if (!fd) {
      logf("input: through mutter's notify calls: %v", fd.error());
      return;
    }
    auto connected = EisInput::connect(*fd);
    if (!connected) {
      logf("input: through mutter's notify calls: %v", connected.error());
      return;
    }
    eis = std::move(*connected);
    logf("input: through mutter's EIS connection");
  }
#endif

  PortalGrant grant() const {
    PortalGrant g;
    g.devices = devices;
    g.clipboard = clipboardLink != nullptr;
    for (const Stream& s : streams) {
      PortalStream p = s.place;
      p.node = s.node;
      g.streams.push_back(p);
    }
    return g;
  }

  const Stream* stream(std::uint32_t node) const {
    for (const Stream& s : streams)
      if (s.node == node) return &s;
    return nullptr;
  }

  void lost(const char* interface) {
    if (closed.exchange(true)) return;
    logf("mutter closed the %v", std::string_view(interface) == kScreenCastSession
                                     ? "screen-cast session"
                                     : "remote-desktop session");
    if (onClosed) onClosed();
  }

  void screenLocked() {
    if (closed.load()) return;
    stopOwed = true;
    if (closed.exchange(true)) return;
    if (onClosed) onClosed();
  }

  void endSession() override {
#ifdef OV_HAVE_EIS
    eis.reset();  // its releases go out before the session stops
#endif
    screenLock.reset();
    clipboardLink.reset();
    for (unsigned id : subscriptions)
      g_dbus_connection_signal_unsubscribe(bus, id);
    subscriptions.clear();
    // Mutter refuses to stop a session that never started.
    if (started && (!closed.exchange(true) || stopOwed)) {
      auto stopped = call(kRemoteDesktop, rdPath, kRemoteDesktopSession, "Stop", nullptr, "()",
                          "stopping the remote-desktop session");
      if (!stopped) logf("%v", stopped.error());
    }
    closed.store(true);
  }
};

namespace {

// The remote desktop's interface version: 1 (mutter 43) has everything a session here uses;
// later ones only add to it.
constexpr gint32 kFirstUsableVersion = 1;

Error usableVersion(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kRemoteDesktop, kRemoteDesktopPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kRemoteDesktop, "Version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return gerror("reading the version of mutter's remote desktop", error);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  Error result;
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
    result = errorf("mutter's remote desktop gives its version as %v, not i",
                    g_variant_get_type_string(value));
  else if (gint32 version = g_variant_get_int32(value); version < kFirstUsableVersion)
    result = errorf("mutter's remote desktop has version %v; this program needs %v or later",
                    version, kFirstUsableVersion);
  g_variant_unref(value);
  return result;
}

}  // namespace

Error MutterSession::available() {
  auto connected = connectSessionBus();
  if (!connected) return connected.error();
  GDBusConnection* bus = *connected;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kRemoteDesktop), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error);
  Error result;
  if (!reply) {
    result = gerror("asking the session bus for mutter's remote desktop", error);
  } else {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (!owned) result = errorf("nobody on the session bus owns %v", kRemoteDesktop);
  }
  if (!result) result = usableVersion(bus);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return result;
}

Result<std::unique_ptr<MutterSession>> MutterSession::open(MutterOptions options) {
  auto loop = std::make_unique<Loop>();
  loop->onClosed = std::move(options.onClosed);
  Loop* l = loop.get();
  if (Error e = loop->run([l, &options] { return l->begin(options); })) return e;
  PortalGrant grant = loop->grant();
  return std::unique_ptr<MutterSession>(new MutterSession(std::move(loop), std::move(grant)));
}

MutterSession::MutterSession(std::unique_ptr<Loop> loop, PortalGrant grant)
    : loop_(std::move(loop)), grant_(std::move(grant)) {}

MutterSession::~MutterSession() {
  loop_->stop();
}

bool MutterSession::closed() const {
  return loop_->closed.load();
}

EisInput* MutterSession::eisInput() const {
#ifdef OV_HAVE_EIS
  if (loop_->eis && !loop_->eis->closed()) return loop_->eis.get();
#endif
  return nullptr;
}

std::shared_ptr<const KeyboardLayout> MutterSession::keyboardLayout() const {
#ifdef OV_HAVE_EIS
  if (EisInput* eis = eisInput()) return eis->keyboardLayout();
#endif
  return nullptr;
}

void MutterSession::pointerMotionAbsolute(std::uint32_t stream, double x, double y) {
  const Loop::Stream* s = loop_->stream(stream);
  if (!s) return;
#ifdef OV_HAVE_EIS
  // EIS places the pointer in the desktop's logical space, not in the stream's.
  if (EisInput* eis = eisInput()) {
    if (loop_->devices & portal_device::kPointer)
      eis->pointerMotionAbsolute(s->place.x + x, s->place.y + y);
    return;
  }
#endif
  loop_->postNotify(portal_device::kPointer, "NotifyPointerMotionAbsolute",
                    g_variant_new("(sdd)", s->path.c_str(), x, y));
}

void MutterSession::pointerButton(std::int32_t evdevButton, bool pressed) {
#ifdef OV_HAVE_EIS
  if (EisInput* eis = eisInput()) {
    if (loop_->devices & portal_device::kPointer)
      eis->pointerButton(static_cast<std::uint32_t>(evdevButton), pressed);
    return;
  }
#endif
  loop_->postNotify(portal_device::kPointer, "NotifyPointerButton",
                    g_variant_new("(ib)", evdevButton, pressed ? TRUE : FALSE));
}

void MutterSession::pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) {
#ifdef OV_HAVE_EIS
  if (EisInput* eis = eisInput()) {
    if (loop_->devices & portal_device::kPointer)
      eis->scrollSteps(axis == 1 ? steps : 0, axis == 0 ? steps : 0);
    return;
  }
#endif
  loop_->postNotify(portal_device::kPointer, "NotifyPointerAxisDiscrete",
                    g_variant_new("(ui)", axis, steps));
}

void MutterSession::keyboardKeycode(std::int32_t evdevCode, bool pressed) {
#ifdef OV_HAVE_EIS
  if (EisInput* eis = eisInput()) {
    if (loop_->devices & portal_device::kKeyboard)
      eis->keyboardKey(static_cast<std::uint32_t>(evdevCode), pressed);
    return;
  }
#endif
  {
    // Mutter refuses the release of a key its session never pressed.
    std::lock_guard lock(loop_->keysMu);
    if (pressed)
      loop_->heldKeys.insert(evdevCode);
    else if (!loop_->heldKeys.erase(evdevCode))
      return;
  }
  loop_->postNotify(portal_device::kKeyboard, "NotifyKeyboardKeycode",
                    g_variant_new("(ub)", static_cast<guint32>(evdevCode), pressed ? TRUE : FALSE));
}

void MutterSession::keyboardKeysym(std::uint32_t keysym, bool pressed) {
#ifdef OV_HAVE_EIS
  // EIS has no keysyms: the press types the key of the keymap, with its level, whole.
  if (EisInput* eis = eisInput()) {
    if ((loop_->devices & portal_device::kKeyboard) && pressed) eis->typeKeysym(keysym);
    return;
  }
#endif
  loop_->postNotify(portal_device::kKeyboard, "NotifyKeyboardKeysym",
                    g_variant_new("(ub)", keysym, pressed ? TRUE : FALSE));
}

}  // namespace ov
