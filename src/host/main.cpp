// The program: the composition root that wires the real backends into the frame, the
// controllers and the session factory.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "attended/app.h"
#include "base/log.h"
#include "base/url.h"
#include "frame/config.h"
#include "frame/desktop_choice.h"
#include "frame/startup.h"
#include "frame/trust.h"
#include "host/session_factory.h"
#include "platform/gtk/gtk_own_windows.h"
#include "platform/gtk/gtk_ui.h"
#include "platform/linux/autostart.h"
#include "platform/linux/places.h"
#include "platform/linux/secret_box.h"
#include "platform/linux/single_instance.h"
#include "platform/ui.h"
#include "platform/webrtc/webrtc_peer.h"
#include "platform/x11/x11_clipboard.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display_loss.h"
#include "platform/x11/x11_input.h"
#include "platform/x11/x11_own_windows.h"
#include "platform/x11/x11_server_version.h"
#include "session/desk.h"
#include "session/history.h"
#ifdef OV_HAVE_WAYLAND
#include "platform/wayland/desktop_versions.h"
#include "platform/wayland/mutter_clipboard.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/portal_input.h"
#include "platform/wayland/portal_session.h"
#include "platform/wayland/wayland_desktop.h"
#endif
#include "signalling/hub_link.h"
#include "unattended/auth.h"
#include "unattended/desktop_token.h"
#include "unattended/host_mode.h"

namespace {

#ifdef OV_HAVE_WAYLAND
constexpr bool kWaylandBuilt = true;
#else
constexpr bool kWaylandBuilt = false;
#endif

// The desktop backend for this session, chosen once and logged.
const ov::DesktopChoice& desktopChoice() {
  static const ov::DesktopChoice choice = [] {
    ov::DesktopChoice choice =
        ov::chooseDesktop(std::getenv("OV_DESKTOP"), std::getenv("XDG_SESSION_TYPE"),
                          std::getenv("WAYLAND_DISPLAY"), kWaylandBuilt);
    // The X server's version goes with an X11 choice; a Wayland one logs the versions with
    // the way to the desktop.
    std::string found;
    if (choice.kind == ov::DesktopKind::kX11) {
      ov::DesktopVersions versions;
      if (auto x = ov::readXServerVersion()) {
        versions.xVendor = x->vendor;
        versions.xRelease = x->release;
      } else {
        versions.xUnknown = x.error().message();
      }
      found = "; found: " + ov::xServerText(versions);
    }
    ov::logf("desktop: %v (%v%v)", ov::desktopName(choice.kind), choice.reason, found);
    return choice;
  }();
  return choice;
}

ov::DesktopKind desktopKind() {
  return desktopChoice().kind;
}

// The key protecting what an unattended install keeps, one for the whole program.
ov::LinuxSecretBox& secretBox(const ov::Places& places) {
  static ov::LinuxSecretBox box(places);
  return box;
}

ov::DesktopTokenStore& desktopTokens(const ov::Places& places) {
  static ov::DesktopTokenStore tokens(places, secretBox(places));
  return tokens;
}

#ifdef OV_HAVE_WAYLAND
// The portal's remembered grant, kept where the program is installed for unattended access:
// sessions are remembered only while host.dat is there, so that the desktop's question stays
// for attended use alone.
class InstalledRestoreTokens final : public ov::RestoreTokens {
 public:
  explicit InstalledRestoreTokens(const ov::Places& places) : places_(places) {}
  bool remembering() override { return ::access(ov::settingsPath(places_).c_str(), F_OK) == 0; }
  std::string load() override {
    auto token = desktopTokens(places_).load();
    if (token) return *token;
    ov::logf("desktop: the remembered grant cannot be read (%v); the desktop asks", token.error());
    return {};
  }
  void save(const std::string& token) override {
    if (ov::Error e = desktopTokens(places_).save(token))
      ov::logf("desktop: the remembered grant could not be kept: %v", e);
  }

 private:
  const ov::Places& places_;
};

// One clipboard for the whole program on mutter's road; the remote-desktop session of each
// technician session carries it while it runs.
const std::shared_ptr<ov::MutterClipboard>& mutterClipboard() {
  static const std::shared_ptr<ov::MutterClipboard> clipboard = ov::MutterClipboard::create();
  return clipboard;
}

// How the Wayland desktop is reached: mutter's own interfaces on GNOME, the portal elsewhere.
ov::WaylandOptions waylandOptions() {
  std::string missing;
  if (!desktopChoice().portalOnly) {
    if (ov::Error e = ov::MutterSession::available()) missing = e.message();
  }
  ov::WaylandRoute route = ov::chooseWaylandRoute(desktopChoice(), missing);
  const ov::WaylandVersions read = ov::readWaylandVersions();
  ov::DesktopVersions versions;
  versions.mutterRemoteDesktop = read.mutterRemoteDesktop;
  versions.mutterScreenCast = read.mutterScreenCast;
  versions.portalRemoteDesktop = read.portalRemoteDesktop;
  versions.portalScreenCast = read.portalScreenCast;
  ov::logf("desktop: wayland through %v (found: %v)", route.reason,
           ov::waylandVersionsText(versions));
  ov::WaylandOptions options;
  options.path = route.mutter ? ov::WaylandPath::kMutter : ov::WaylandPath::kPortal;
  if (route.mutter) options.clipboard = mutterClipboard();
  return options;
}

// The Wayland options, chosen once; through the portal with the install's remembered grant.
const ov::WaylandOptions& waylandOptionsFor(const ov::Places& places) {
  static const ov::WaylandOptions options = [&places] {
    ov::WaylandOptions o = waylandOptions();
    if (o.path == ov::WaylandPath::kPortal)
      o.restoreTokens = std::make_shared<InstalledRestoreTokens>(places);
    return o;
  }();
  return options;
}

// The install's one question to a desktop that asks before each session (the portal): a grant
// it remembers, whose token the unattended starts bring. Nothing on X11 or through mutter.
ov::Error rememberDesktopGrant(const ov::Places& places, std::stop_token stop) {
  if (desktopKind() != ov::DesktopKind::kWayland) return {};
  const ov::WaylandOptions& options = waylandOptionsFor(places);
  if (options.path != ov::WaylandPath::kPortal) return {};
  ov::PortalOptions ask;
  ask.remember = true;
  ask.eisInput = false;  // the session only asks; it closes at once
  ask.consentLimit = options.consentLimit;
  ask.cancel = std::move(stop);
  auto session = ov::PortalSession::open(std::move(ask));
  if (!session) return session.error();
  const std::string& token = (*session)->grant().restoreToken;
  if (token.empty()) return ov::Error("the desktop does not remember grants");
  if (ov::Error e = desktopTokens(places).save(token)) return e;
  ov::logf("unattended: the desktop remembers its grant for the unattended starts");
  return {};
}

// A Wayland desktop through mutter's interfaces or the desktop portal. Through mutter its
// remote-desktop session carries the clipboard (a session mutter refused, which falls back to
// the portal, grants none); the portal path has none: through Xwayland only X programs would see
// it. Other programs' windows are out of sight there, so our own windows tell when the pointer
// is over them.
ov::SessionBackends waylandBackends(const ov::Places& places, ov::PeerFactory* peers) {
  const ov::WaylandOptions& options = waylandOptionsFor(places);
  static ov::WaylandDesktop desktop(options);
  static ov::WaylandInputInjector injector(desktop);
  static const std::shared_ptr<ov::GtkOwnWindows> own = ov::GtkOwnWindows::create();
  static const std::shared_ptr<ov::Clipboard> clipboard = [&options] {
    if (!options.clipboard)
      ov::logf("clipboard unavailable: no clipboard portal on this Wayland desktop");
    return std::shared_ptr<ov::Clipboard>(options.clipboard);
  }();
  return {peers, &desktop, &injector, &places, clipboard, own};
}
#endif

// The X11 input injector, opened on first use; it lives as long as the process.
std::unique_ptr<ov::X11InputInjector>& x11Injector() {
  static std::unique_ptr<ov::X11InputInjector> injector = [] {
    auto opened = ov::X11InputInjector::open();
    if (!opened) ov::logf("input injection unavailable: %v", opened.error());
    return opened ? std::move(*opened) : nullptr;
  }();
  return injector;
}

// What both modes' sessions run on, on this desktop. The backends live as long as the process.
ov::SessionBackends desktopBackends(const ov::Places& places) {
  static std::unique_ptr<ov::PeerFactory> peers = ov::newWebRtcPeerFactory();
#ifdef OV_HAVE_WAYLAND
  if (desktopKind() == ov::DesktopKind::kWayland) return waylandBackends(places, peers.get());
#endif
  static std::unique_ptr<ov::X11Desktop> desktop = [] {
    auto opened = ov::X11Desktop::open();
    if (!opened) ov::logf("screen capture unavailable: %v", opened.error());
    return opened ? std::move(*opened) : nullptr;
  }();
  std::unique_ptr<ov::X11InputInjector>& injector = x11Injector();
  static std::shared_ptr<ov::X11OwnWindows> own = [] {
    auto opened = ov::X11OwnWindows::open();
    if (!opened) ov::logf("input injection unavailable: own windows unknown: %v", opened.error());
    return opened ? *opened : nullptr;
  }();
  // One clipboard for the whole program: what a session put on it stays pasteable afterwards.
  static std::shared_ptr<ov::X11Clipboard> clipboard = [] {
    auto opened = ov::X11Clipboard::open();
    if (!opened) ov::logf("clipboard unavailable: %v", opened.error());
    return opened ? *opened : nullptr;
  }();
  // Without knowing our own windows no input is injected: they would be in the technician's reach.
  return {peers.get(), desktop.get(), own ? injector.get() : nullptr, &places, clipboard, own};
}

// The person's history of sessions: one file, written by the sessions of both modes.
ov::SessionBackends recordedBackends(const ov::Places& places) {
  static const auto history =
      std::make_shared<const ov::history::HistoryFile>(ov::history::defaultHistoryPath());
  ov::SessionBackends backends = desktopBackends(places);
  backends.history = history;
  return backends;
}

// One technician on the desktop at a time across both modes.
ov::Desk& desk() {
  static ov::Desk desk;
  return desk;
}

ov::NewSessionFn newAttendedSession(const ov::Places& places) {
  return desk().attendedSessions(ov::sessionFactory(recordedBackends(places)));
}

// The unattended mode with the real settings store, keyring, entry, registration and hub. The
// presence hub and the REST calls use an HTTPS client for the stored server's own host, not
// the one RC_SERVER named.
std::unique_ptr<ov::UnattendedController> makeHostMode(const ov::Places& places, ov::UI& ui,
                                                       const std::string& server,
                                                       ov::HttpClient& http) {
  static ov::SettingsStore store(places, secretBox(places));
  static ov::LinuxAutostart autostart(places);
  static ov::Registration registration(http, places);
  static ov::InstallService install([&places] {
    ov::InstallParts parts{&places, &store, &autostart, &registration, ov::hashPassword};
    parts.desktopTokens = &desktopTokens(places);
#ifdef OV_HAVE_WAYLAND
    parts.rememberDesktop = [&places](std::stop_token stop) {
      return rememberDesktopGrant(places, std::move(stop));
    };
#endif
    return parts;
  }());
  ov::HostModeParts parts;
  parts.ui = &ui;
  parts.serverAddress = server;
  parts.store = &store;
  parts.registration = &registration;
  parts.install = &install;
  parts.dial = [&http, server](
                   const std::string& serverUrl, ov::Clock::time_point deadline,
                   std::stop_token stop) -> ov::Result<std::shared_ptr<ov::HubConnection>> {
    auto url = ov::parseUrl(serverUrl);
    if (!url) return url.error();
    std::shared_ptr<ov::HttpClient> client;
    auto running = ov::parseUrl(server);
    if (!running || running->hostname() != url->hostname())
      client = std::make_shared<ov::HttpClient>(ov::tlsConfig(url->hostname()));
    auto hub = ov::DialHub(deadline, std::move(stop), serverUrl, client ? *client : http, {});
    if (!hub) return hub.error();
    // The client stays with the connection for as long as it lives.
    struct Held final : ov::HubLink {
      Held(std::shared_ptr<ov::Hub> hub, std::shared_ptr<ov::HttpClient> client)
          : ov::HubLink(std::move(hub)), client(std::move(client)) {}
      std::shared_ptr<ov::HttpClient> client;
    };
    return std::shared_ptr<ov::HubConnection>(std::make_shared<Held>(std::move(*hub), client));
  };
  parts.newSession = ov::sessionFactory(recordedBackends(places));
  parts.attendedRunning = [] { return desk().attendedRunning(); };
  parts.hashPassword = ov::hashPassword;
  parts.suggestPassword = ov::generatePassword;
  auto hostMode = std::make_unique<ov::HostMode>(std::move(parts));
  // The person at the desk chose: an unattended technician leaves first.
  desk().setYield([host = hostMode.get()] { host->yieldToAttended(); });
  return hostMode;
}

}  // namespace

int main(int argc, char** argv) {
  // "--history" prints what technicians did here and touches nothing else: no window, no server.
  if (argc == 2 && std::string_view(argv[1]) == "--history")
    return ov::history::printHistory(ov::history::defaultHistoryPath(), stdout, stderr);
  // Every session runs a few dozen short-lived threads; glibc would give each busy thread an
  // arena of its own and keep their freed memory, so a host serving session after session grew
  // by tens of megabytes. Two arenas are plenty for a process that is mostly idle.
  mallopt(M_ARENA_MAX, 2);
  // Frame buffers and read buffers are megabytes each; left to the heap (glibc raises its
  // mapping threshold after the first one is freed) they stay resident between sessions.
  // Mapped on their own, they go back to the system the moment they are freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  static const ov::LinuxPlaces places;
  ov::StartupParts parts;
  parts.places = &places;
  parts.makeSingleInstance = [] {
    return ov::LinuxSingleInstance::forCurrentDisplay(places.runtimeDir());
  };
  parts.makeUI = [](const ov::UiOptions& options) { return ov::makeGtkUI(options); };
  parts.warnWithoutWindow = [](std::string_view text) {
    ov::messageBoxWithoutWindow(text, ov::kProductName, ov::mb::kOk | ov::mb::kIconWarning);
  };
  parts.makeApp = [](ov::UI& ui, const std::string& server, ov::HttpClient& http) {
    return std::make_unique<ov::App>(ui, server, http, newAttendedSession(places));
  };
  parts.makeHostMode = [](ov::UI& ui, const std::string& server, ov::HttpClient& http) {
    return makeHostMode(places, ui, server, http);
  };
  parts.rcServer = std::getenv("RC_SERVER");
  parts.watchDisplay = [](ov::UI& ui, std::function<void(std::string_view)> endProcess) {
    ov::watchForDisplayLoss(
        {std::move(endProcess), [&ui](std::function<void()> step) { ui.Post(std::move(step)); }});
  };
  // On X11, whatever the sessions left pressed or borrowed goes back as the process ends.
  parts.releaseInput = [] {
    if (desktopKind() != ov::DesktopKind::kX11) return;
    if (auto& injector = x11Injector()) injector->Close();
  };
  int code = ov::runProgram(argc, argv, std::move(parts));
  // Tasks still running are not waited for, and nothing is torn down under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
