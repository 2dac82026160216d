#include "platform/wayland/wayland_desktop.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "platform/wayland/bus_loop.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/portal_session.h"

namespace ov {

namespace {

// How long a new session may take to deliver its first pictures.
constexpr auto kFirstPictures = std::chrono::seconds(3);
// The Linux input code of the left Shift key.
constexpr int kLeftShift = 42;

// Compares by key when the monitor has one, else by its top-left corner. The result points into
// `displays`.
const WaylandDisplay* displayFor(const std::vector<WaylandDisplay>& displays,
                                 const Monitor& monitor) {
  for (const WaylandDisplay& d : displays) {
    if (monitor.key.empty() ? d.monitor.left == monitor.left && d.monitor.top == monitor.top
                            : d.monitor.key == monitor.key)
      return &d;
  }
  return nullptr;
}

// The monitors' layout as mutter's DisplayConfig describes it now (its whole current state, as
// text); empty when it cannot be read.
std::string monitorLayout() {
  auto connected = connectSessionBus();
  if (!connected) return "";
  GDBusConnection* bus = *connected;
  GError* error = nullptr;
  GVariant* state = g_dbus_connection_call_sync(
      bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
      "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  std::string layout;
  if (state) {
    gchar* text = g_variant_print(state, FALSE);
    layout = text;
    g_free(text);
    g_variant_unref(state);
  } else {
    logf("desktop: the monitors' layout is unknown: %v", gerror("GetCurrentState", error));
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return layout;
}

// `at` (on `d`) in the stream's logical units, which differ from pixels on a scaled display.
StreamPoint streamPointIn(const WaylandDisplay& d, PixelPoint at) {
  const Monitor& m = d.monitor;
  // A stream of logical width 1920 with pictures 3840 wide gives a factor of 0.5, so a point 1000
  // pixels from the left edge becomes 500. An unknown stream size counts as unscaled. Callers have
  // to rule out a pixel size of 0, the divisor here.
  double sx = d.stream.width > 0 ? static_cast<double>(d.stream.width) / m.width : 1.0;
  double sy = d.stream.height > 0 ? static_cast<double>(d.stream.height) / m.height : 1.0;
  return StreamPoint{d.stream.node, (at.x - m.left) * sx, (at.y - m.top) * sy};
}

}  // namespace

// The lost callback of one opening: it runs at most once and never after close() returned.
struct WaylandDesktop::Watch {
  CallGate gate;
  std::function<void(const std::string&)> lost;
  std::atomic<bool> fired{false};

  void fire(const std::string& why) {
    gate.run([&] {
      if (lost && !fired.exchange(true)) lost(why);
    });
  }
};

// Entry i of `pixelSizes` belongs to stream i. A missing or non-positive size leaves the stream's
// logical size in place; the position comes from the stream either way.
std::vector<WaylandDisplay> waylandDisplays(const std::vector<PortalStream>& streams,
                                            const std::vector<std::pair<int, int>>& pixelSizes) {
  std::vector<WaylandDisplay> displays;
  int primary = -1;
  for (std::size_t i = 0; i < streams.size(); i++) {
    const PortalStream& s = streams[i];
    WaylandDisplay d;
    d.stream = s;
    d.monitor.left = s.x;
    d.monitor.top = s.y;
    d.monitor.width = s.width;
    d.monitor.height = s.height;
    if (i < pixelSizes.size() && pixelSizes[i].first > 0 && pixelSizes[i].second > 0) {
      d.monitor.width = pixelSizes[i].first;
      d.monitor.height = pixelSizes[i].second;
    }
    d.monitor.name = format("Display %v", i + 1);
    d.monitor.key = format("%v", s.node);
    if (primary < 0 && s.x == 0 && s.y == 0) primary = static_cast<int>(i);
    displays.push_back(std::move(d));
  }
  if (!displays.empty()) displays[primary < 0 ? 0 : primary].monitor.primary = true;
  return displays;
}

std::optional<StreamPoint> streamPointFor(const std::vector<WaylandDisplay>& displays,
                                          PixelPoint at) {
  for (const WaylandDisplay& d : displays) {
    const Monitor& m = d.monitor;
    // Right and bottom edges are exclusive: with two displays 1920 wide side by side, x = 1920
    // belongs to the second. Displays without a size are skipped here too, before streamPointIn()
    // divides by it.
    if (at.x < m.left || at.y < m.top || at.x >= m.left + m.width || at.y >= m.top + m.height)
      continue;
    return streamPointIn(d, at);
  }
  return std::nullopt;
}

std::optional<StreamPoint> streamPointOn(const std::vector<WaylandDisplay>& displays,
                                         const Monitor& display, PixelPoint at) {
  const WaylandDisplay* d = nullptr;
  if (display.key.empty()) {
    for (const WaylandDisplay& w : displays)
      if (w.monitor.left == display.left && w.monitor.top == display.top) d = &w;
  } else {
    for (const WaylandDisplay& w : displays)
      if (w.monitor.key == display.key) d = &w;
  }
  // Protects the division in streamPointIn() and std::clamp, whose upper bound must not lie below
  // the lower one. A point outside is pulled to the edge: with left 1920 and width 1920, x = 4000
  // becomes 3839.
  if (!d || d->monitor.width <= 0 || d->monitor.height <= 0) return std::nullopt;
  const Monitor& m = d->monitor;
  int x = std::clamp(at.x, m.left, m.left + m.width - 1);
  int y = std::clamp(at.y, m.top, m.top + m.height - 1);
  return streamPointIn(*d, {x, y});
}

WaylandDesktop::WaylandDesktop(WaylandOptions options) : options_(options) {
  if (options_.path == WaylandPath::kMutter)
    reopener_ = std::jthread([this](std::stop_token stop) { reopen(stop); });
}

WaylandDesktop::~WaylandDesktop() {
  // A session opened again meanwhile is retired below with the rest.
  reopener_.request_stop();
  if (reopener_.joinable()) reopener_.join();
  {
    std::lock_guard lock(mu_);
    if (current_) retired_.push_back(std::move(*current_));
    current_.reset();
  }
  forget(watchId_);
}

Result<DesktopGrant> WaylandDesktop::open(DesktopRequest request) {
  // One session at a time: one still open is taken back first.
  std::uint64_t previous = 0;
  {
    std::lock_guard lock(mu_);
    if (current_) previous = current_->id;
  }
  if (previous) lose(previous, "another session opened the desktop");
  forget(0);

  auto watch = std::make_shared<Watch>();
  watch->lost = std::move(request.lost);
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++nextId_;
  }
  // Runs on the session's thread: the ended session is kept until a later call forgets it, for
  // its thread cannot end itself.
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = ++nextGeneration_;
  }
  Result<Open> fresh =
      openNow(request, closedHandler(id, generation), failureHandler(id, generation));
  if (!fresh) {
    logf("the Wayland screen is not shared: %v", fresh.error());
    return fresh.error();
  }
  fresh->id = id;
  fresh->generation = generation;
  DesktopGrant grant;
  grant.id = id;
  const DesktopSession& session = *fresh->session;
  const PortalGrant& portal = session.grant();
  grant.pointer = (portal.devices & portal_device::kPointer) != 0;
  grant.keyboard = (portal.devices & portal_device::kKeyboard) != 0;
  grant.clipboard = portal.clipboard;
  {
    std::lock_guard lock(mu_);
    current_ = *fresh;
    watch_ = watch;
    watchId_ = id;
    displayChanges_++;
  }
  const bool closedMeanwhile = session.closed() || fresh->capture->failure();
  logf("%v shares %v display(s)%v", session.provider(), portal.streams.size(),
       grant.control() ? "" : "; remote control was not allowed, the session is view-only");
  // Ended before it was recorded: the report found nothing to end.
  if (closedMeanwhile)
    lose(id, format("%v closed the session or the pictures stopped", session.provider()));
  return grant;
}

void WaylandDesktop::close(const DesktopGrant& grant) {
  const char* provider = nullptr;
  {
    std::lock_guard lock(mu_);
    if (current_ && current_->id == grant.id) {
      provider = current_->session->provider();
      retired_.push_back(std::move(*current_));
      current_.reset();
      displayChanges_++;
    }
  }
  if (provider)
    logf("the remote-desktop session of %v ends with the technician's session", provider);
  forget(grant.id);
}

void WaylandDesktop::forget(std::uint64_t id) {
  std::shared_ptr<Watch> watch;
  std::vector<Open> retired;
  {
    std::lock_guard lock(mu_);
    // With 0 the watch goes unless its own session is still the current one; with an id it goes if
    // it belongs to that session.
    if (watch_ && (id == 0 ? !current_ || current_->id != watchId_ : watchId_ == id)) {
      watch = std::move(watch_);
      watch_.reset();
      watchId_ = 0;
    }
    // Takes all retired sessions, whatever `id` is. They must not be destroyed under mu_: the
    // session's destructor joins the portal thread, which may itself be waiting for mu_ in lose().
    retired.swap(retired_);
  }
  // A report of the end still running finishes first; none starts after.
  if (watch) watch->gate.shut();
  // The remote-desktop sessions close and their threads end here, outside the lock.
  retired.clear();
}

void WaylandDesktop::lose(std::uint64_t id, const std::string& why) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(mu_);
    if (!current_ || current_->id != id) return;
    retired_.push_back(std::move(*current_));
    current_.reset();
    displayChanges_++;
    if (watchId_ == id) watch = watch_;
  }
  logf("the Wayland screen is no longer shared: %v", why);
  if (watch) watch->fire(why);
}

void WaylandDesktop::picturesLost(std::uint64_t id, const Error& why) {
  // Through mutter the capture's failure handler told the reopener already, which shares the
  // displays again when the pictures stopped as the monitors changed.
  if (reopener_.joinable()) return;
  lose(id, format("the pictures stopped: %v", why));
}

// Returns a copy whose shared pointers keep the session and the capture alive while the caller
// works, even if lose() retires them meanwhile. The closed() check covers the moment between the
// portal's signal and lose().
std::optional<WaylandDesktop::Open> WaylandDesktop::current() {
  std::lock_guard lock(mu_);
  if (current_ && !current_->session->closed()) return current_;
  return std::nullopt;
}

std::function<void()> WaylandDesktop::closedHandler(std::uint64_t id, std::uint64_t generation) {
  return [this, id, generation] {
    ended(Ended{id, generation, "the desktop closed the remote-desktop session"});
  };
}

std::function<void(const Error&)> WaylandDesktop::failureHandler(std::uint64_t id,
                                                                 std::uint64_t generation) {
  return [this, id, generation](const Error& e) {
    ended(Ended{id, generation, format("the pictures stopped: %v", e)});
  };
}

void WaylandDesktop::ended(Ended e) {
  // The reopener reads mutter's state, which must not wait on the session's or PipeWire's
  // thread.
  if (reopener_.joinable()) {
    const std::uint64_t id = e.id;
    std::string why = e.why;
    if (closedSessions_.tryPush(std::move(e))) {
      std::function<void()> wake;
      {
        std::lock_guard lock(mu_);
        wake = wakeReopener_;
      }
      if (wake) wake();
      return;
    }
    lose(id, why);
    return;
  }
  lose(e.id, e.why);
}

namespace {

// Mutter's MonitorsChanged on a connection of the reopener's own, dispatched on its own context
// when the reopener iterates it. Mutter keeps a session running when a monitor is added, so the
// signal is what tells of one.
class MonitorsWatch {
 public:
  MonitorsWatch() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    auto connected = connectSessionBus();
    if (connected) {
      bus_ = *connected;
      subscription_ = g_dbus_connection_signal_subscribe(
          bus_, "org.gnome.Mutter.DisplayConfig", "org.gnome.Mutter.DisplayConfig",
          "MonitorsChanged", "/org/gnome/Mutter/DisplayConfig", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             gpointer data) { *static_cast<bool*>(data) = true; },
          &changed_, nullptr);
    } else {
      logf("desktop: added monitors are not followed: %v", connected.error());
    }
    g_main_context_pop_thread_default(context_);
  }
  ~MonitorsWatch() {
    if (bus_) {
      g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  MonitorsWatch(const MonitorsWatch&) = delete;
  MonitorsWatch& operator=(const MonitorsWatch&) = delete;

  // Whether mutter said the monitors changed since the last call.
  bool changed() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    return std::exchange(changed_, false);
  }

  // Waits at most `limit` for mutter's signal or a wake-up; what came is looked at by changed().
  void wait(std::chrono::milliseconds limit) {
    GSource* timeout = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timeout, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timeout, context_);
    (void)g_main_context_iteration(context_, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
  }

  // Ends the wait in progress, or else the next one, from any thread; usable after the watch
  // is gone.
  std::function<void()> waker() const {
    std::shared_ptr<GMainContext> context(g_main_context_ref(context_), g_main_context_unref);
    return [context] { g_main_context_wakeup(context.get()); };
  }

 private:
  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  unsigned subscription_ = 0;
  bool changed_ = false;  // the reopener's thread only
};

}  // namespace

void WaylandDesktop::reopen(std::stop_token stop) {
  // The reopener sleeps until mutter's signal, an ended session or the stop wakes it; the
  // limit only bounds each wait.
  constexpr std::chrono::milliseconds kLongestWait(5000);
  MonitorsWatch watch;
  {
    std::lock_guard lock(mu_);
    wakeReopener_ = watch.waker();
  }
  std::stop_callback wakeOnStop(stop, watch.waker());
  MonitorsNews news;
  bool changePending = false;
  news.awaitChange = [&](std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         !stop.stop_requested() && std::chrono::steady_clock::now() < until;) {
      if (watch.changed()) {
        news.lastChange = std::chrono::steady_clock::now();
        return true;
      }
      watch.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
                     until - std::chrono::steady_clock::now()) +
                 std::chrono::milliseconds(1));
    }
    return false;
  };
  while (!stop.stop_requested()) {
    if (watch.changed()) {
      news.lastChange = std::chrono::steady_clock::now();
      changePending = true;
    }
    std::optional<Ended> e = closedSessions_.tryPop();
    if (!e && std::exchange(changePending, false)) {
      std::lock_guard lock(mu_);
      if (current_ && !current_->layout.empty())
        e = Ended{current_->id, current_->generation, "mutter says the monitors changed", true};
    }
    if (!e) {
      watch.wait(kLongestWait);
      continue;
    }
    sessionClosed(*e, news, stop);
    forget(0);  // the sessions retired meanwhile close here, off their own threads
  }
  std::lock_guard lock(mu_);
  wakeReopener_ = nullptr;
}

bool WaylandDesktop::displaysChanged(const Ended& gone, const Open& old, MonitorsNews& news) {
  // Mutter 43 ends the session when the monitors change; later ones keep it and end the
  // streams of the monitors changed, shortly before or after their MonitorsChanged, and the
  // layout read at once may still be the old one.
  constexpr std::chrono::milliseconds kChangeNear(3000);
  if (old.layout.empty()) return false;
  auto differs = [&] {
    const std::string layout = monitorLayout();
    return !layout.empty() && layout != old.layout;
  };
  if (differs()) return true;
  if (gone.running || old.session->closed()) return false;
  if (news.lastChange.time_since_epoch().count() != 0 &&
      std::chrono::steady_clock::now() - news.lastChange < kChangeNear)
    return true;
  return news.awaitChange(kChangeNear);
}

void WaylandDesktop::sessionClosed(const Ended& gone, MonitorsNews& news, std::stop_token stop) {
  std::optional<Open> old;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // A session already replaced, or an opening already gone: nothing to do.
    if (current_ && current_->id == gone.id && current_->generation == gone.generation) {
      old = current_;
      generation = ++nextGeneration_;
    }
  }
  if (!old) return;
  if (!displaysChanged(gone, *old, news)) {
    // A session still running shows every monitor there is.
    if (!gone.running || old->session->closed()) lose(gone.id, gone.why);
    return;
  }
  logf("desktop: the monitors changed and mutter ended the session (%v); sharing them again",
       gone.why);
  DesktopRequest request;
  request.input = old->input;
  request.cancel = stop;
  Result<Open> fresh =
      openNow(request, closedHandler(gone.id, generation), failureHandler(gone.id, generation));
  // The monitors may change again while the session opens, ending its streams: a few tries.
  constexpr std::chrono::milliseconds kChangeNear(3000);
  for (int retry = 0; !fresh && retry < 2 && !stop.stop_requested() &&
                      std::chrono::steady_clock::now() - news.lastChange < kChangeNear;
       retry++) {
    logf("desktop: sharing the displays again failed (%v); trying once more", fresh.error());
    {
      std::lock_guard lock(mu_);
      generation = ++nextGeneration_;  // what the failed try reports late is for a session gone
    }
    fresh =
        openNow(request, closedHandler(gone.id, generation), failureHandler(gone.id, generation));
  }
  if (!fresh) {
    lose(gone.id, format("the monitors changed and the screen could not be shared again: %v",
                         fresh.error()));
    return;
  }
  fresh->id = gone.id;
  fresh->generation = generation;
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (current_ && current_->id == gone.id && current_->generation == gone.generation) {
      retired_.push_back(std::move(*current_));
      current_ = *fresh;
      displayChanges_++;
      taken = true;
    } else {
      // Closed meanwhile: the new session goes as well.
      retired_.push_back(std::move(*fresh));
    }
  }
  if (!taken) return;
  logf("%v shares %v display(s) again", fresh->session->provider(), fresh->displays.size());
  if (fresh->session->closed() || fresh->capture->failure())
    ended(Ended{gone.id, generation, "the session ended again as it started"});
}

Result<WaylandDesktop::Open> WaylandDesktop::openNow(const DesktopRequest& request,
                                                     std::function<void()> onClosed,
                                                     std::function<void(const Error&)> onFailure) {
  // Read before the session records the monitors: a change in between is a change after.
  const std::string layout = options_.path == WaylandPath::kMutter ? monitorLayout() : "";
  auto session = openSession(request, std::move(onClosed));
  if (!session) return session.error();
  Open o;
  o.session = std::move(*session);
  o.input = request.input;
  if (std::string_view(o.session->provider()) == "mutter") o.layout = layout;
  const PortalGrant& grant = o.session->grant();
  // The compositor drops the first key of a new remote keyboard; a tap of Shift goes first.
  if (grant.devices & portal_device::kKeyboard) {
    o.session->keyboardKeycode(kLeftShift, true);
    o.session->keyboardKeycode(kLeftShift, false);
  }
  auto fd = o.session->openPipeWireRemote();
  if (!fd) return fd.error();
  std::vector<std::uint32_t> nodes;
  for (const PortalStream& s : grant.streams)
    nodes.push_back(s.node);
  auto capture = PipeWireCapture::open(*fd, nodes, std::move(onFailure));
  if (!capture) return capture.error();
  o.capture = std::shared_ptr<PipeWireCapture>(std::move(*capture));

  // The pixel sizes come with the first pictures.
  auto deadline = std::chrono::steady_clock::now() + kFirstPictures;
  std::vector<std::pair<int, int>> sizes(nodes.size());
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < nodes.size(); i++) {
      auto info = o.capture->info(nodes[i]);
      sizes[i] = {info.width, info.height};
      all = all && info.sequence > 0;
    }
    if (all || o.capture->failure() || std::chrono::steady_clock::now() >= deadline) break;
    o.capture->waitForNewer(o.capture->total(), std::chrono::milliseconds(100));
  }
  if (Error e = o.capture->failure()) return e;
  o.displays = waylandDisplays(grant.streams, sizes);
  return o;
}

Result<std::shared_ptr<DesktopSession>> WaylandDesktop::openSession(
    const DesktopRequest& request, std::function<void()> onClosed) {
  if (options_.path == WaylandPath::kMutter) {
    MutterOptions mo;
    mo.input = request.input;
    mo.onClosed = onClosed;
    mo.cancel = request.cancel;
    mo.clipboard = options_.clipboard;
    mo.eisInput = options_.eisInput;
    auto mutter = MutterSession::open(std::move(mo));
    if (mutter) return std::shared_ptr<DesktopSession>(std::move(*mutter));
    if (request.cancel.stop_requested()) return mutter.error();
    logf(
        "desktop: mutter's remote desktop refused the session (%v); the desktop portal is asked "
        "instead",
        mutter.error());
  }
  PortalOptions po;
  po.devices = request.input ? portal_device::kKeyboard | portal_device::kPointer : 0;
  po.consentLimit = options_.consentLimit;
  po.onClosed = std::move(onClosed);
  po.asking = request.asking;
  po.cancel = request.cancel;
  po.eisInput = options_.eisInput;
  RestoreTokens* tokens = options_.restoreTokens.get();
  const bool remember = tokens && tokens->remembering();
  if (remember) {
    po.remember = true;
    po.restoreToken = tokens->load();
  }
  auto portal = PortalSession::open(std::move(po));
  if (!portal) return portal.error();
  // A token is good for the next start: the one this start answered with replaces it.
  if (remember && !(*portal)->grant().restoreToken.empty())
    tokens->save((*portal)->grant().restoreToken);
  return std::shared_ptr<DesktopSession>(std::move(*portal));
}

void WaylandDesktop::followPictureSizes() {
  std::optional<Open> o = current();
  if (!o) return;
  std::vector<WaylandDisplay> fresh = o->displays;
  bool changed = false;
  for (WaylandDisplay& d : fresh) {
    const PipeWireCapture::Info info = o->capture->info(d.stream.node);
    Monitor& m = d.monitor;
    if (info.sequence == 0 || info.width <= 0 || info.height <= 0 ||
        (info.width == m.width && info.height == m.height))
      continue;
    // The stream's logical size keeps its scale to the pixels, which a turn or a new mode of
    // the monitor leaves as it was.
    if (m.width > 0 && m.height > 0) {
      d.stream.width =
          static_cast<int>(static_cast<long long>(d.stream.width) * info.width / m.width);
      d.stream.height =
          static_cast<int>(static_cast<long long>(d.stream.height) * info.height / m.height);
    }
    logf("desktop: %v (stream %v) is now %vx%v, was %vx%v", m.name, d.stream.node, info.width,
         info.height, m.width, m.height);
    m.width = info.width;
    m.height = info.height;
    changed = true;
  }
  if (!changed) return;
  std::lock_guard lock(mu_);
  if (!current_ || current_->id != o->id) return;
  current_->displays = std::move(fresh);
  displayChanges_++;
}

std::uint64_t WaylandDesktop::displaysVersion() {
  followPictureSizes();
  std::lock_guard lock(mu_);
  return displayChanges_;
}

std::vector<Monitor> WaylandDesktop::monitors() {
  followPictureSizes();
  std::vector<Monitor> list;
  if (auto o = current())
    for (const WaylandDisplay& d : o->displays)
      list.push_back(d.monitor);
  // Nothing shared: one empty display that every grab refuses.
  if (list.empty()) list.push_back(Monitor{0, 0, 0, 0, "Display 1", true, ""});
  return list;
}

Monitor WaylandDesktop::screenBounds() {
  std::vector<Monitor> list = monitors();
  // The box starts at 0,0: two displays of 1920x1080 side by side give 3840x1080, and with nothing
  // shared it is 0x0.
  int right = 0, bottom = 0;
  for (const Monitor& m : list) {
    right = std::max(right, m.left + m.width);
    bottom = std::max(bottom, m.top + m.height);
  }
  return Monitor{0, 0, right, bottom, "", false, ""};
}

int WaylandDesktop::cursorShape() {
  auto o = current();
  if (!o) return cursor::kArrow;
  // No pointer metadata: the pointer is drawn into the picture.
  std::optional<std::uint32_t> node = o->capture->pointerNode();
  if (!node) return cursor::kArrow;
  {
    std::lock_guard lock(shapeMu_);
    // While the shape's sequence is the same, the stored code saves copying and matching the
    // bitmap again.
    if (shapeNode_ == *node && shapeSequence_ == o->capture->pointer(*node).shape)
      return shapeCode_;
  }
  CursorBitmap bitmap;
  std::uint64_t sequence = o->capture->pointerBitmap(*node, bitmap);
  if (sequence == 0) return cursor::kArrow;
  std::call_once(shapesLoaded_, [this] {
    CursorTheme theme = desktopCursorTheme();
    shapes_ = CursorShapes::load(theme, cursorSearchPath());
    logf("pointer shapes: %v pictures of cursor theme %q at size %v", shapes_.size(), theme.name,
         theme.size);
  });
  int code = shapes_.match(bitmap);
  // Matching ran without this lock. The sequence stored is the one that came with the bitmap, so a
  // shape that arrived meanwhile differs from it and is matched on the next call.
  std::lock_guard lock(shapeMu_);
  shapeNode_ = *node;
  shapeSequence_ = sequence;
  shapeCode_ = code;
  return code;
}

std::optional<WaylandDesktop::PointerAt> WaylandDesktop::pointerPosition() {
  auto o = current();
  if (!o) return std::nullopt;
  std::optional<std::uint32_t> node = o->capture->pointerNode();
  if (!node) return std::nullopt;
  PipeWireCapture::Pointer p = o->capture->pointer(*node);
  // Off the stream there is no position to report. On it the place is relative to the stream: 100
  // on a display with left 1920 becomes 2020.
  if (!p.onStream) return std::nullopt;
  for (const WaylandDisplay& d : o->displays)
    if (d.stream.node == *node)
      return PointerAt{PixelPoint{d.monitor.left + p.x, d.monitor.top + p.y}, p.seen};
  return std::nullopt;
}

namespace {

class WaylandCapturer : public Capturer {
 public:
  explicit WaylandCapturer(WaylandDesktop& desktop) : desktop_(desktop) {}

  Error grab(const Monitor& display, std::vector<std::uint8_t>& frame) override {
    return copy(display, 0, display.height, frame, false);
  }

  Error grabRows(const Monitor& display, int top, int bottom,
                 std::vector<std::uint8_t>& frame) override {
    return copy(display, top, bottom, frame, true);
  }

  ScreenChanges changes(const Monitor& display) override {
    auto o = desktop_.current();
    if (!o || o->capture != capture_) return {};
    const WaylandDisplay* d = displayFor(o->displays, display);
    if (!d) return {};
    auto it = grabbed_.find(d->stream.node);
    if (it == grabbed_.end()) return {};
    ScreenChanges c;
    c.known = true;
    // Whatever has arrived so far is judged by this round, changed rows or not; the wait after it
    // ends on what comes later (else a picture without changed rows would end every wait at once).
    seenTotal_ = capture_->total();
    // The pointer: a new picture of it, or it moved to another display.
    std::optional<std::uint32_t> pointerNode = capture_->pointerNode();
    std::uint64_t shape = pointerNode ? capture_->pointer(*pointerNode).shape : 0;
    c.cursor = pointerNode != pointerNode_ || shape != pointerShape_;
    pointerNode_ = pointerNode;
    pointerShape_ = shape;
    // The rows changed since the last grab, up to the picture there is now, brought into the
    // frame layout here and only here; the grabs of this round copy that picture, and whatever
    // arrives meanwhile is reported by the next round.
    const std::uint64_t now = capture_->refresh(d->stream.node).sequence;
    round_[d->stream.node] = now;
    if (now == it->second) return c;
    std::optional<std::vector<RowSpan>> rows = capture_->changedRows(d->stream.node, it->second);
    if (!rows) {
      c.top = 0;
      c.bottom = display.height;
      return c;
    }
    for (const RowSpan& r : *rows) {
      int top = std::min(r.top, display.height), bottom = std::min(r.bottom, display.height);
      if (top < bottom) c.spans.push_back(RowSpan{top, bottom});
    }
    if (!c.spans.empty()) {
      c.top = c.spans.front().top;
      c.bottom = c.spans.back().bottom;
    }
    return c;
  }

  void waitForChange(std::chrono::milliseconds limit) override {
    if (!capture_) {
      wakeup_.waitFor(limit);
      return;
    }
    {
      std::lock_guard lock(waitingMu_);
      waiting_ = capture_;
    }
    // A wake-up raised before the count was read is in `wakeup_`; one after it ends the wait.
    const std::uint64_t interruptions = capture_->interruptions();
    if (!wakeup_.take()) capture_->waitForNewer(seenTotal_, limit, interruptions);
    (void)wakeup_.take();  // the wake-up that ended this wait, if any, is used up
  }

  void wake() override {
    Capturer::wake();
    std::shared_ptr<PipeWireCapture> waiting;
    {
      std::lock_guard lock(waitingMu_);
      waiting = waiting_;
    }
    if (waiting) waiting->interrupt();
  }

  void release() override {
    capture_.reset();
    {
      std::lock_guard lock(waitingMu_);
      waiting_.reset();
    }
    grabbed_.clear();
    round_.clear();
    seenTotal_ = 0;
  }

 private:
  // Copies rows [top, bottom) (all of them unless `rows`) of the newest picture of `display`.
  Error copy(const Monitor& display, int top, int bottom, std::vector<std::uint8_t>& frame,
             bool rows) {
    if (Error e = checkDisplaySize(display.width, display.height)) return e;
    auto o = desktop_.current();
    if (!o) return Error("the screen is not shared");
    if (Error e = o->capture->failure()) {
      desktop_.picturesLost(o->id, e);
      return e;
    }
    const WaylandDisplay* d = displayFor(o->displays, display);
    if (!d) return errorf("no shared display at %v,%v", display.left, display.top);
    if (capture_ != o->capture) {
      capture_ = o->capture;
      grabbed_.clear();
      round_.clear();
    }
    const std::uint32_t node = d->stream.node;
    capture_->show(node);
    const std::size_t bytes = static_cast<std::size_t>(display.width) * display.height * 4;
    // Rows go into an earlier picture of this display; anything else takes the whole picture.
    rows = rows && grabbed_.count(node) && frame.size() == bytes;
    std::uint64_t total = capture_->total();
    PipeWireCapture::Info got =
        rows ? capture_->copyRows(node, top, bottom, frame) : capture_->copyNewest(node, frame);
    if (got.sequence == 0) {
      capture_->waitForNewer(total, std::chrono::seconds(1));
      got = capture_->copyNewest(node, frame);
      rows = false;
      if (got.sequence == 0) return Error("no picture of the display yet");
    }
    if (got.width != display.width || got.height != display.height)
      return errorf("the display is now %vx%v", got.width, got.height);
    // A grab of rows counts as a grab of the picture its round was told about.
    auto round = round_.find(node);
    grabbed_[node] = rows && round != round_.end() ? round->second : got.sequence;
    seenTotal_ = capture_->total();
    return {};
  }

  WaylandDesktop& desktop_;
  std::shared_ptr<PipeWireCapture> capture_;
  std::map<std::uint32_t, std::uint64_t> grabbed_;  // the picture each display's grabs show
  std::map<std::uint32_t, std::uint64_t> round_;    // the picture the last changes() saw
  std::optional<std::uint32_t> pointerNode_;
  std::uint64_t pointerShape_ = 0;
  std::uint64_t seenTotal_ = 0;
  std::mutex waitingMu_;  // guards waiting_
  // The pictures the grabber's thread waits on, for wake() from other threads.
  std::shared_ptr<PipeWireCapture> waiting_;
};

}  // namespace

// The capturer keeps a reference to this object, which must outlive it.
std::unique_ptr<Capturer> WaylandDesktop::newCapturer() {
  return std::make_unique<WaylandCapturer>(*this);
}

}  // namespace ov
