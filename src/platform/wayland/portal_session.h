#pragma once
// A remote-desktop session of the desktop portal, on a thread of its own with its own GLib main
// context and D-Bus connection. Opening it runs the request/response exchange (create the
// session, choose devices and displays, start: the desktop asks the person at the screen) and
// blocks until the person answered or the time ran out. Input calls are posted to that thread
// and sent in the order they were made. When the portal closes the session, `onClosed` runs once
// on the session's thread; after the destructor returns nothing of the session runs again.
// No GLib header is needed to use it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "platform/wayland/desktop_session.h"
#include "platform/wayland/portal_answers.h"

namespace ov {

class EisInput;

// Where the restore token of a remembered grant is kept between sessions and runs of the
// program (a secret: never logged). Called on the thread that opens a session.
class RestoreTokens {
 public:
  virtual ~RestoreTokens() = default;
  // Whether sessions are remembered at all (where the program is installed for unattended
  // access).
  virtual bool remembering() = 0;
  // The token the last remembered session answered with; empty for none.
  virtual std::string load() = 0;
  // Keeps the token a remembered session answered with, in place of the last one.
  virtual void save(const std::string& token) = 0;
};

struct PortalOptions {
  // portal_device bits to ask for; without any the session only shares the screen.
  std::uint32_t devices = portal_device::kKeyboard | portal_device::kPointer;
  // Several displays may be chosen, each one a stream.
  bool multipleDisplays = true;
  // Without displays the session only takes input (no stream, no picture).
  bool shareDisplays = true;
  // The grant is to be remembered: the desktop may start later sessions without asking, when
  // they bring the restore token the last one answered with (grant().restoreToken; a secret).
  bool remember = false;
  // The token of the last remembered session; a token is good for one start, empty for none.
  // With `remember` only.
  std::string restoreToken;
  // How long the person may take to answer the desktop's dialog.
  std::chrono::seconds consentLimit{120};
  // Input over the portal's EIS socket (ConnectToEIS) where it offers one, else the notify
  // calls.
  bool eisInput = true;
  // Runs on the session's thread when the portal ends the session; must not block.
  std::function<void()> onClosed;
  // Runs on the session's thread just before the desktop is asked to start the session (its
  // dialog comes up); must not block.
  std::function<void()> asking;
  // Stop requested while a request waits for its answer: the request is withdrawn (the desktop's
  // dialog goes) and open() returns an error.
  std::stop_token cancel;
};

class PortalSession final : public DesktopSession {
 public:
  // Errors: the session bus cannot be reached, the portal lacks an interface, a step was
  // refused or cancelled, the person did not answer within the limit, or `cancel` was stopped.
  static Result<std::unique_ptr<PortalSession>> open(PortalOptions options);
  // Closes the session at the portal (when it is still open) and ends the thread.
  ~PortalSession() override;
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  const PortalGrant& grant() const override { return grant_; }
  // True once the portal ended the session.
  bool closed() const override;
  const char* provider() const override { return "the desktop portal"; }

  // A new connection to the portal's PipeWire instance.
  Result<int> openPipeWireRemote() override;

  void pointerMotionAbsolute(std::uint32_t stream, double x, double y) override;
  void pointerButton(std::int32_t evdevButton, bool pressed) override;
  void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) override;
  void keyboardKeycode(std::int32_t evdevCode, bool pressed) override;
  void keyboardKeysym(std::uint32_t keysym, bool pressed) override;
  // The keymap of the EIS keyboard; null on the notify calls.
  std::shared_ptr<const KeyboardLayout> keyboardLayout() const override;

  struct Loop;

 private:
  PortalSession(std::unique_ptr<Loop> loop, PortalGrant grant);
  // The EIS connection the input goes through, or null for the notify calls.
  EisInput* eisInput() const;

  std::unique_ptr<Loop> loop_;
  const PortalGrant grant_;
};

}  // namespace ov
