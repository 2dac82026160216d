#pragma once
// Whether the desktop's screen is locked, as GNOME publishes it on the session bus (interface
// org.gnome.ScreenSaver at /org/gnome/ScreenSaver: the ActiveChanged signal and GetActive; served
// by gnome-shell under org.gnome.Shell.ScreenShield and forwarded under org.gnome.ScreenSaver). A
// remote-desktop session must not go on behind a locked screen: the compositor keeps streaming and
// injecting there, so the technician would work against the lock screen (or a frozen picture, where
// the desktop stops painting). The watch runs on the thread whose GLib main context serves the bus
// connection it was given; no GLib header is needed to use it.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;

namespace ov {

// The lock state in a (b) value: GetActive's reply or ActiveChanged's parameters. `what` names
// it in the error when the value is missing or of another type.
Result<bool> screenLockActive(GVariant* value, std::string_view what);

class ScreenLockWatch {
 public:
  // On the thread that iterates `bus`'s thread-default main context: listens for ActiveChanged
  // from the shell and from the screen saver's owner, and asks GetActive once (without starting
  // a service for it).
  // `onLocked` runs at most once, on that thread, when the screen locks; it must not block. A
  // desktop that publishes no lock state, or answers with something else, is logged and the
  // watch keeps listening (the owner may come later).
  static std::unique_ptr<ScreenLockWatch> start(GDBusConnection* bus,
                                                std::function<void()> onLocked);
  // Same thread: nothing of the watch runs afterwards.
  ~ScreenLockWatch();
  ScreenLockWatch(const ScreenLockWatch&) = delete;
  ScreenLockWatch& operator=(const ScreenLockWatch&) = delete;

  // True once the screen was seen locked (GetActive at the start, or a signal since).
  bool locked() const { return locked_; }

  static constexpr const char* kPath = "/org/gnome/ScreenSaver";

 private:
  ScreenLockWatch(GDBusConnection* bus, std::function<void()> onLocked);
  void askOnce();
  void heard(GVariant* parameters);
  void lock(std::string_view logLine);

  GDBusConnection* const bus_;
  const std::function<void()> onLocked_;
  std::vector<unsigned> subscriptions_;
  // The watch's thread only.
  bool locked_ = false;
  bool badSignalLogged_ = false;
};

}  // namespace ov
