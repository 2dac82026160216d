#include "platform/wayland/eis_input.h"

#include <libei.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <variant>

#include "base/log.h"

namespace ov {

namespace {

// Events waiting for the EIS thread; more are dropped (and the drop logged once), so that a
// stalled compositor costs input, never memory.
constexpr std::size_t kMaxQueued = 4096;
// How long the destructor waits for the releases and the disconnect to be written.
constexpr int kFlushLimitMs = 500;
// A keymap larger than this is not read.
constexpr std::size_t kMaxKeymapSize = 64u << 20;

struct Motion {
  double x, y;
};
struct Button {
  std::uint32_t code;
  bool pressed;
};
struct Scroll {
  std::int32_t x, y;
};
struct Key {
  std::uint32_t code;
  bool pressed;
};
using Event = std::variant<Motion, Button, Scroll, Key>;

std::vector<EisRegion> regionsOf(ei_device* device) {
  std::vector<EisRegion> out;
  for (std::size_t i = 0;; i++) {
    ei_region* r = ei_device_get_region(device, i);
    if (!r) break;
    const char* mapping = ei_region_get_mapping_id(r);
    out.push_back({static_cast<int>(ei_region_get_x(r)), static_cast<int>(ei_region_get_y(r)),
                   static_cast<int>(ei_region_get_width(r)),
                   static_cast<int>(ei_region_get_height(r)), mapping ? mapping : ""});
  }
  return out;
}

Result<KeyboardLayout> layoutOf(ei_device* device) {
  ei_keymap* keymap = ei_device_keyboard_get_keymap(device);
  if (!keymap) return Error("the EIS keyboard names no keymap");
  if (ei_keymap_get_type(keymap) != EI_KEYMAP_TYPE_XKB)
    return Error("the EIS keyboard's keymap is not an XKB keymap");
  const std::size_t size = ei_keymap_get_size(keymap);
  if (size == 0 || size > kMaxKeymapSize)
    return errorf("the EIS keyboard's keymap has size %v", size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, ei_keymap_get_fd(keymap), 0);
  if (map == MAP_FAILED) return Error("the EIS keyboard's keymap cannot be mapped");
  const char* text = static_cast<const char*>(map);
  std::string copy(text, ::strnlen(text, size));
  ::munmap(map, size);
  return KeyboardLayout::fromKeymapText(copy);
}

}  // namespace

struct EisInput::Connection {
  ei* context = nullptr;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::function<void()> onLost;

  std::atomic<bool> lost{false};
  std::atomic<bool> connected{false};

  // Guards queue, queueDropLogged and stopping.
  mutable std::mutex queueMu;
  std::deque<Event> queue;
  bool queueDropLogged = false;
  bool stopping = false;

  // Guards pointer, keyboard, regions and layout as the other threads read them; the device
  // pointers themselves are used on the EIS thread only.
  mutable std::mutex stateMu;
  std::vector<EisRegion> regions;
  std::shared_ptr<const KeyboardLayout> layout;
  bool pointerReady = false;
  bool keyboardReady = false;

  // EIS thread only.
  ei_device* pointer = nullptr;     // absolute motion
  ei_device* buttons = nullptr;     // buttons (the pointer, or a device of their own)
  ei_device* wheel = nullptr;       // scrolling
  ei_device* keyboard = nullptr;    // keys
  std::vector<ei_device*> devices;  // every device we hold a reference to
  std::set<std::uint32_t> heldKeys;
  std::set<std::uint32_t> heldButtons;
  std::uint32_t sequence = 0;

  std::jthread thread;

  ~Connection() {
    for (ei_device* d : devices)
      ei_device_unref(d);
    if (context) ei_unref(context);
    if (wake >= 0) ::close(wake);
  }

  bool push(Event event) {
    {
      std::lock_guard lock(queueMu);
      if (stopping || lost.load()) return false;
      if (queue.size() >= kMaxQueued) {
        if (!queueDropLogged) logf("input: the EIS connection is not keeping up; input dropped");
        queueDropLogged = true;
        return false;
      }
      queue.push_back(event);
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    return true;
  }

  // EIS thread: reads every pending libei event.
  void handleEvents() {
    ei_dispatch(context);
    while (ei_event* e = ei_get_event(context)) {
      handle(e);
      ei_event_unref(e);
    }
  }

  void handle(ei_event* e) {
    switch (ei_event_get_type(e)) {
      case EI_EVENT_CONNECT:
        connected.store(true);
        break;
      case EI_EVENT_DISCONNECT:
        markLost();
        break;
      case EI_EVENT_SEAT_ADDED:
        ei_seat_bind_capabilities(ei_event_get_seat(e), EI_DEVICE_CAP_POINTER_ABSOLUTE,
                                  EI_DEVICE_CAP_BUTTON, EI_DEVICE_CAP_SCROLL,
                                  EI_DEVICE_CAP_KEYBOARD, nullptr);
        break;
      case EI_EVENT_DEVICE_ADDED:
        added(ei_event_get_device(e));
        break;
      case EI_EVENT_DEVICE_REMOVED:
        removed(ei_event_get_device(e));
        break;
      case EI_EVENT_DEVICE_RESUMED:
        resumed(ei_event_get_device(e));
        break;
      case EI_EVENT_DEVICE_PAUSED:
        paused(ei_event_get_device(e));
        break;
      default:
        break;
    }
  }

  void added(ei_device* device) {
    devices.push_back(ei_device_ref(device));
    if (ei_device_has_capability(device, EI_DEVICE_CAP_KEYBOARD) && !keyboard) {
      auto read = layoutOf(device);
      std::lock_guard lock(stateMu);
      if (read)
        layout = std::make_shared<const KeyboardLayout>(std::move(*read));
      else
        logf("input: %v; text is not typed", read.error());
    }
  }

  void resumed(ei_device* device) {
    // Which role each device plays; mutter gives the absolute pointer, the relative pointer
    // and the keyboard devices of their own, the portal may combine them.
    bool useful = false;
    if (ei_device_has_capability(device, EI_DEVICE_CAP_POINTER_ABSOLUTE) && !pointer) {
      pointer = device;
      useful = true;
    }
    if (ei_device_has_capability(device, EI_DEVICE_CAP_BUTTON) && (!buttons || device == pointer)) {
      buttons = device;
      useful = true;
    }
    if (ei_device_has_capability(device, EI_DEVICE_CAP_SCROLL) && (!wheel || device == pointer)) {
      wheel = device;
      useful = true;
    }
    if (ei_device_has_capability(device, EI_DEVICE_CAP_KEYBOARD) && !keyboard) {
      keyboard = device;
      useful = true;
    }
    if (!useful) return;
    ei_device_start_emulating(device, ++sequence);
    publish();
  }

  void paused(ei_device* device) { forget(device); }

  void removed(ei_device* device) {
    forget(device);
    auto it = std::find(devices.begin(), devices.end(), device);
    if (it != devices.end()) {
      ei_device_unref(*it);
      devices.erase(it);
    }
  }

  void forget(ei_device* device) {
    if (pointer == device) pointer = nullptr;
    if (buttons == device) buttons = nullptr;
    if (wheel == device) wheel = nullptr;
    if (keyboard == device) keyboard = nullptr;
    publish();
  }

  void publish() {
    std::lock_guard lock(stateMu);
    pointerReady = pointer != nullptr;
    keyboardReady = keyboard != nullptr;
    regions = pointer ? regionsOf(pointer) : std::vector<EisRegion>{};
  }

  void markLost() {
    if (lost.exchange(true)) return;
    pointer = buttons = wheel = keyboard = nullptr;
    publish();
    if (onLost) onLost();
  }

  // EIS thread: sends what the other threads queued.
  void sendQueued() {
    std::deque<Event> taken;
    {
      std::lock_guard lock(queueMu);
      taken.swap(queue);
    }
    for (const Event& event : taken)
      std::visit([this](const auto& e) { send(e); }, event);
  }

  void frame(ei_device* device) { ei_device_frame(device, ei_now(context)); }

  void send(const Motion& m) {
    if (!pointer) return;
    ei_device_pointer_motion_absolute(pointer, m.x, m.y);
    frame(pointer);
  }
  void send(const Button& b) {
    if (!buttons) return;
    // A release the device never saw pressed would confuse the compositor's button state.
    if (b.pressed ? !heldButtons.insert(b.code).second : !heldButtons.erase(b.code)) return;
    ei_device_button_button(buttons, b.code, b.pressed);
    frame(buttons);
  }
  void send(const Scroll& s) {
    if (!wheel) return;
    ei_device_scroll_discrete(wheel, s.x * 120, s.y * 120);
    frame(wheel);
  }
  void send(const Key& k) {
    if (!keyboard) return;
    if (k.pressed ? !heldKeys.insert(k.code).second : !heldKeys.erase(k.code)) return;
    ei_device_keyboard_key(keyboard, k.code, k.pressed);
    frame(keyboard);
  }

  // EIS thread, at the end: what is still pressed is released.
  void releaseHeld() {
    for (std::uint32_t code : std::set<std::uint32_t>(heldButtons))
      send(Button{code, false});
    for (std::uint32_t code : std::set<std::uint32_t>(heldKeys))
      send(Key{code, false});
    for (ei_device* d : {pointer, buttons, wheel, keyboard})
      if (d) ei_device_stop_emulating(d);
  }

  // Polls the EIS socket and the wake-up until `done` holds or `deadline` passes; true when
  // `done`.
  template <typename Done>
  bool runUntil(Done done, std::chrono::steady_clock::time_point deadline,
                std::stop_token stop = {}) {
    while (!done()) {
      if (stop.stop_requested()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{ei_get_fd(context), POLLIN, 0}, {wake, POLLIN, 0}};
      int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) return false;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake, &count, sizeof count);
      }
      handleEvents();
      if (!lost.load()) sendQueued();
    }
    return true;
  }

  void serve(std::stop_token stop) {
    const auto forever = std::chrono::steady_clock::time_point::max();
    runUntil([&] { return stop.stop_requested() || lost.load(); }, forever, stop);
    if (lost.load()) return;
    sendQueued();
    releaseHeld();
    ei_disconnect(context);
    // libei writes what it buffered on the next dispatch; a short while is enough.
    pollfd out{ei_get_fd(context), POLLOUT, 0};
    ::poll(&out, 1, kFlushLimitMs);
    ei_dispatch(context);
  }
};

Result<std::unique_ptr<EisInput>> EisInput::connect(int fd, EisOptions options) {
  auto c = std::make_unique<Connection>();
  c->onLost = std::move(options.onLost);
  c->context = ei_new_sender(nullptr);
  if (!c->context || c->wake < 0) {
    ::close(fd);
    return Error("no libei context");
  }
  ei_configure_name(c->context, options.name.c_str());
  if (int rc = ei_setup_backend_fd(c->context, fd); rc < 0)
    return errorf("libei refused the EIS socket: %v", std::strerror(-rc));

  // The handshake runs here, before the thread starts: the devices come with it.
  const auto deadline = std::chrono::steady_clock::now() + options.readyLimit;
  auto complete = [&] {
    std::lock_guard lock(c->stateMu);
    return c->lost.load() || (c->pointerReady && c->keyboardReady);
  };
  c->runUntil(complete, deadline);
  if (c->lost.load()) {
    return Error(c->connected.load() ? "the compositor ended the EIS connection as it started"
                                     : "the compositor refused the EIS connection");
  }
  {
    std::lock_guard lock(c->stateMu);
    if (!c->pointerReady && !c->keyboardReady)
      return errorf("the compositor offered no EIS pointer or keyboard within %v ms",
                    options.readyLimit.count());
  }
  Connection* raw = c.get();
  c->thread = std::jthread([raw](std::stop_token stop) { raw->serve(stop); });
  return std::unique_ptr<EisInput>(new EisInput(std::move(c)));
}

EisInput::EisInput(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

EisInput::~EisInput() {
  {
    std::lock_guard lock(connection_->queueMu);
    connection_->stopping = true;
  }
  connection_->thread.request_stop();
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(connection_->wake, &one, sizeof one);
  connection_->thread = {};  // joins
}

std::vector<EisRegion> EisInput::regions() const {
  std::lock_guard lock(connection_->stateMu);
  return connection_->regions;
}

std::shared_ptr<const KeyboardLayout> EisInput::keyboardLayout() const {
  std::lock_guard lock(connection_->stateMu);
  return connection_->layout;
}

bool EisInput::hasPointer() const {
  std::lock_guard lock(connection_->stateMu);
  return connection_->pointerReady;
}

bool EisInput::hasKeyboard() const {
  std::lock_guard lock(connection_->stateMu);
  return connection_->keyboardReady;
}

bool EisInput::closed() const {
  return connection_->lost.load();
}

void EisInput::pointerMotionAbsolute(double x, double y) {
  connection_->push(Motion{x, y});
}

void EisInput::pointerButton(std::uint32_t evdevButton, bool pressed) {
  connection_->push(Button{evdevButton, pressed});
}

void EisInput::scrollSteps(std::int32_t horizontal, std::int32_t vertical) {
  if (horizontal == 0 && vertical == 0) return;
  connection_->push(Scroll{horizontal, vertical});
}

void EisInput::keyboardKey(std::uint32_t evdevCode, bool pressed) {
  connection_->push(Key{evdevCode, pressed});
}

bool EisInput::typeKeysym(std::uint32_t keysym) {
  std::shared_ptr<const KeyboardLayout> layout = keyboardLayout();
  if (!layout) return false;
  std::optional<KeyStroke> stroke = layout->strokeFor(keysym);
  if (!stroke) return false;
  if (stroke->shift) keyboardKey(layout->shiftKey(), true);
  if (stroke->altGr) keyboardKey(layout->altGrKey(), true);
  keyboardKey(stroke->key, true);
  keyboardKey(stroke->key, false);
  if (stroke->altGr) keyboardKey(layout->altGrKey(), false);
  if (stroke->shift) keyboardKey(layout->shiftKey(), false);
  return true;
}

}  // namespace ov
