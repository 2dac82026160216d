#pragma once
// Input through an EIS connection (the emulated-input protocol, libei as the sender): the
// compositor hands out a connected socket (mutter's remote-desktop session or the desktop
// portal, both through ConnectToEIS) and this client binds its seat, takes the devices it
// offers and sends pointer, button, wheel and key events through them. Keys are evdev codes;
// text goes through the keymap the EIS keyboard names (the key and the Shift and AltGr levels
// that type a keysym), since EIS has no keysym events.
//
// All of libei runs on a thread of its own; the input calls only queue events for it and never
// wait. After the destructor returns (it releases what is still pressed and disconnects),
// nothing of the connection runs again. No libei header is needed to use it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/wayland/keyboard_layout.h"

namespace ov {

// Where an absolute pointer device reaches, in the compositor's logical desktop space; the
// mapping id names the screen-cast stream the region belongs to (empty when not given).
struct EisRegion {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::string mappingId;
};

struct EisOptions {
  // The client's name as the compositor shows and logs it.
  std::string name = "ostrane-velloq";
  // How long connect() waits for a pointer with absolute motion and a keyboard.
  std::chrono::milliseconds readyLimit{5000};
  // Runs once on the EIS thread when the compositor disconnects us; must not block.
  std::function<void()> onLost;
};

class EisInput {
 public:
  // Takes `fd`, a connected EIS socket, in every case. Returns once the compositor has resumed
  // a device with absolute pointer motion and one with a keyboard, or the limit has passed with
  // at least one of them. Errors: libei refuses the socket, the compositor disconnects during
  // the handshake, no device arrives within the limit.
  static Result<std::unique_ptr<EisInput>> connect(int fd, EisOptions options = {});
  ~EisInput();
  EisInput(const EisInput&) = delete;
  EisInput& operator=(const EisInput&) = delete;

  // The regions of the absolute pointer, as the compositor last announced them.
  std::vector<EisRegion> regions() const;
  // The layout of the EIS keyboard; null when it has none or sent no XKB keymap.
  std::shared_ptr<const KeyboardLayout> keyboardLayout() const;
  bool hasPointer() const;
  bool hasKeyboard() const;
  // True once the compositor disconnected us.
  bool closed() const;

  // Logical desktop coordinates; a point outside every region is dropped (libei would).
  void pointerMotionAbsolute(double x, double y);
  void pointerButton(std::uint32_t evdevButton, bool pressed);
  // Wheel notches, positive down and right.
  void scrollSteps(std::int32_t horizontal, std::int32_t vertical);
  void keyboardKey(std::uint32_t evdevCode, bool pressed);
  // Presses and releases the key that types `keysym` in the keyboard's layout, with Shift or
  // AltGr held where its level needs them; false (nothing sent) when no key of the layout
  // types it.
  bool typeKeysym(std::uint32_t keysym);

  struct Connection;

 private:
  explicit EisInput(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace ov
