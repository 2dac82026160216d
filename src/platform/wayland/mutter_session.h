#pragma once
// A remote-desktop session through mutter's own interfaces (org.gnome.Mutter.RemoteDesktop and
// org.gnome.Mutter.ScreenCast on the session bus), which mutter offers an unsandboxed program of
// the user without a question of its own: the person's consent is the host's (Allow in its
// window, or the password set at the install). One session records every monitor, each one a
// stream on the user's PipeWire daemon with the pointer beside the pictures; input goes through
// mutter's EIS socket where the session offers one (mutter 45 and later), else through the
// session's notify calls. It lives on a thread of its own with its own GLib main context
// and D-Bus connection. When mutter ends the session, `onClosed` runs once on that thread;
// after the destructor returns (it stops the session when it was started) nothing of the
// session runs again. No GLib header is needed to use it.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/error.h"
#include "platform/wayland/desktop_session.h"
#include "platform/wayland/mutter_clipboard.h"

namespace ov {

struct MutterOptions {
  // Pointer and keyboard as well as the pictures; without them the input calls are dropped.
  bool input = true;
  // Input through mutter's EIS socket where it has one (and this build has libei); else, or
  // when false, through the notify calls.
  bool eisInput = true;
  // How long mutter may take to name every stream's PipeWire node after the start.
  std::chrono::seconds startLimit{10};
  // Runs on the session's thread when mutter ends the session; must not block.
  std::function<void()> onClosed;
  // Stop requested while the session starts: open() returns an error.
  std::stop_token cancel;
  // Carries the clipboard while the session runs; the grant says whether mutter enabled it.
  std::shared_ptr<MutterClipboard> clipboard;
};

class EisInput;

class MutterSession final : public DesktopSession {
 public:
  // No error when the session bus has a program owning org.gnome.Mutter.RemoteDesktop with an
  // interface version this program can use; else why not (no session bus, nobody owns the name,
  // the version is missing or too old).
  static Error available();

  // Errors: the session bus cannot be reached, mutter refused a step or answered with
  // something unexpected, a stream got no PipeWire node within the limit, `cancel` was stopped.
  static Result<std::unique_ptr<MutterSession>> open(MutterOptions options);
  ~MutterSession() override;
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  const PortalGrant& grant() const override { return grant_; }
  bool closed() const override;
  const char* provider() const override { return "mutter"; }
  // The streams are on the user's own PipeWire daemon: -1.
  Result<int> openPipeWireRemote() override { return -1; }

  void pointerMotionAbsolute(std::uint32_t stream, double x, double y) override;
  void pointerButton(std::int32_t evdevButton, bool pressed) override;
  void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) override;
  void keyboardKeycode(std::int32_t evdevCode, bool pressed) override;
  void keyboardKeysym(std::uint32_t keysym, bool pressed) override;
  std::shared_ptr<const KeyboardLayout> keyboardLayout() const override;

  // True when the input goes through mutter's EIS socket.
  bool usesEis() const { return eisInput() != nullptr; }

  struct Loop;

 private:
  MutterSession(std::unique_ptr<Loop> loop, PortalGrant grant);
  EisInput* eisInput() const;

  std::unique_ptr<Loop> loop_;
  const PortalGrant grant_;
};

}  // namespace ov
