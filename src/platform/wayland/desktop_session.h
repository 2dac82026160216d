#pragma once
// A remote-desktop session of the Wayland desktop, whichever way it was opened (the desktop
// portal, or the compositor's own interfaces on GNOME): what it grants, where its pictures come
// from, and its input calls. No GLib header is needed to use it.

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "platform/wayland/keyboard_layout.h"
#include "platform/wayland/portal_answers.h"

namespace ov {

class DesktopSession {
 public:
  virtual ~DesktopSession() = default;

  virtual const PortalGrant& grant() const = 0;
  // True once the desktop ended the session.
  virtual bool closed() const = 0;
  // Who runs the session, for the log: "the desktop portal", "mutter".
  virtual const char* provider() const = 0;

  // A new connection to the PipeWire instance that carries the session's streams, owned by the
  // caller; -1 when the streams are on the user's own PipeWire daemon.
  virtual Result<int> openPipeWireRemote() = 0;

  // Input: positions in the logical space of the stream with PipeWire node `stream`, evdev
  // button and key codes, discrete wheel steps (axis 0 vertical, 1 horizontal; positive down
  // and right). Calls after the session closed, or for devices not granted, are dropped.
  virtual void pointerMotionAbsolute(std::uint32_t stream, double x, double y) = 0;
  virtual void pointerButton(std::int32_t evdevButton, bool pressed) = 0;
  virtual void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) = 0;
  virtual void keyboardKeycode(std::int32_t evdevCode, bool pressed) = 0;
  virtual void keyboardKeysym(std::uint32_t keysym, bool pressed) = 0;
  // The layout the session's own keyboard types with (an EIS keyboard's keymap); null when the
  // compositor's layout is to be read the usual way.
  virtual std::shared_ptr<const KeyboardLayout> keyboardLayout() const { return nullptr; }
};

}  // namespace ov
