// The program: real backends wired into the process frame.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "attended/app.h"
#include "attended/session_bridge.h"
#include "base/log.h"
#include "frame/config.h"
#include "frame/startup.h"
#include "platform/gtk/gtk_ui.h"
#include "platform/linux/places.h"
#include "platform/linux/single_instance.h"
#include "platform/ui.h"
#include "platform/webrtc/webrtc_peer.h"
#include "platform/x11/x11_clipboard.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display_loss.h"
#include "platform/x11/x11_input.h"

namespace {

// The session an approved request starts, on this desktop. The backends live as long as the
// process.
ov::NewSessionFn newAttendedSession(const ov::Places& places) {
  static std::unique_ptr<ov::PeerFactory> peers = ov::newWebRtcPeerFactory();
  static std::unique_ptr<ov::X11Desktop> desktop = [] {
    auto opened = ov::X11Desktop::open();
    if (!opened) ov::logf("screen capture unavailable: %v", opened.error());
    return opened ? std::move(*opened) : nullptr;
  }();
  static std::unique_ptr<ov::X11InputInjector> injector = [] {
    auto opened = ov::X11InputInjector::open();
    if (!opened) ov::logf("input injection unavailable: %v", opened.error());
    return opened ? std::move(*opened) : nullptr;
  }();
  // One clipboard for the whole program: what a session put on it stays pasteable afterwards.
  static std::shared_ptr<ov::X11Clipboard> clipboard = [] {
    auto opened = ov::X11Clipboard::open();
    if (!opened) ov::logf("clipboard unavailable: %v", opened.error());
    return opened ? *opened : nullptr;
  }();
  return ov::realSessionFactory({peers.get(), desktop.get(), injector.get(), &places, clipboard});
}

}  // namespace

int main(int argc, char** argv) {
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
  parts.rcServer = std::getenv("RC_SERVER");
  parts.watchDisplay = [](ov::UI& ui, std::function<void(std::string_view)> endProcess) {
    ov::watchForDisplayLoss(
        {std::move(endProcess), [&ui](std::function<void()> step) { ui.Post(std::move(step)); }});
  };
  int code = ov::runProgram(argc, argv, std::move(parts));
  // Tasks still running are not waited for, and nothing is torn down under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
