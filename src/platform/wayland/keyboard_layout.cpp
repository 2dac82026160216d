/*
 * Asks the running compositor for its keyboard layout and turns it into a set of keysyms in which
 * characters can be looked up. The answers come as a chain of callbacks: the registry names a
 * seat, the seat reports a keyboard, and the keyboard passes the layout text through a file
 * descriptor. These callbacks run inside the reader's own wait loop on the calling thread, so the
 * fields they share need no lock. xkbcommon then compiles the text, and lookups afterwards use
 * just the gathered set.
 */
#include "platform/wayland/keyboard_layout.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/wayland/portal_input.h"

namespace ov {

namespace {

// The levels the compositor reaches by itself: plain, Shift and AltGr.
constexpr xkb_level_index_t kLevels = 3;

// One short client connection that waits for the seat keyboard's layout.
struct LayoutReader {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  std::uint32_t seatVersion = 0;
  bool capabilitiesKnown = false;
  bool gotKeymap = false;
  std::string keymap;
  Error error;

  // Also runs after an early return, so members may still be null. The objects go before the
  // connection, because disconnecting frees what they send their requests through. The release
  // requests exist from a certain protocol version on; below it the object can just be dropped on
  // this side.
  ~LayoutReader() {
    if (keyboard) {
      if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
        wl_keyboard_release(keyboard);
      else
        wl_keyboard_destroy(keyboard);
    }
    if (seat) {
      if (seatVersion >= WL_SEAT_RELEASE_SINCE_VERSION)
        wl_seat_release(seat);
      else
        wl_seat_destroy(seat);
    }
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
    auto* r = static_cast<LayoutReader*>(data);
    // The first seat announced wins; later seats and other globals are passed over.
    if (r->seat || std::strcmp(interface, wl_seat_interface.name) != 0) return;
    // Binding above the offered version is a protocol error, so the lower number counts: an offer
    // of 9 is bound at 5, an offer of 3 at 3.
    r->seatVersion = std::min<std::uint32_t>(version, 5);
    r->seat =
        static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, r->seatVersion));
    static const wl_seat_listener listener = {&LayoutReader::onCapabilities,
                                              &LayoutReader::onSeatName};
    wl_seat_add_listener(r->seat, &listener, r);
  }
  static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

  static void onCapabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    auto* r = static_cast<LayoutReader*>(data);
    // Set even without a keyboard: the wait in read() ends on "capabilities known, no keyboard"
    // instead of running into the time limit.
    r->capabilitiesKnown = true;
    if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) || r->keyboard) return;
    r->keyboard = wl_seat_get_keyboard(seat);
    // The handlers that do nothing must still be there, as libwayland aborts when an event arrives
    // for a null one.
    static const wl_keyboard_listener listener = {
        &LayoutReader::onKeymap, &LayoutReader::onEnter,     &LayoutReader::onLeave,
        &LayoutReader::onKey,    &LayoutReader::onModifiers, &LayoutReader::onRepeatInfo};
    wl_keyboard_add_listener(r->keyboard, &listener, r);
  }
  static void onSeatName(void*, wl_seat*, const char*) {}

  static void onKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    auto* r = static_cast<LayoutReader*>(data);
    // Set before the checks, so that a refused layout also ends the wait and its error is reported
    // instead of a timeout.
    r->gotKeymap = true;
    // Sizes up to 64 MiB are accepted. The descriptor belongs to this handler and is closed on
    // each path; a mapping outlives its descriptor.
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0 || size > (64u << 20)) {
      r->error = errorf("the compositor's keyboard layout has format %v and size %v", format, size);
      ::close(fd);
      return;
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
      r->error = Error("the compositor's keyboard layout cannot be mapped");
      return;
    }
    const char* text = static_cast<const char*>(map);
    // The sent size normally counts the closing NUL: 5 bytes holding "abcd" and a NUL give a text
    // of 4. Without a NUL the copy stops at the size.
    r->keymap.assign(text, ::strnlen(text, size));
    ::munmap(map, size);
  }
  static void onEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
  static void onLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
  static void onKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) {}
  static void onModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::uint32_t, std::uint32_t) {}
  static void onRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

  // Handles the compositor's events until `done` holds or the time is up; false on timeout or
  // a broken connection.
  template <typename Done>
  bool runUntil(Done done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      // A read can be prepared only while no events are queued, so queued ones are dispatched
      // first.
      while (wl_display_prepare_read(display) != 0)
        if (wl_display_dispatch_pending(display) < 0) return false;
      // That dispatch may have brought the awaited answer; polling now could sleep until the
      // deadline. A prepared read must be either carried out or cancelled.
      if (done()) {
        wl_display_cancel_read(display);
        return true;
      }
      // Sends the requests the callbacks just queued, such as binding the seat; unsent, they would
      // get no answer to wake the poll.
      wl_display_flush(display);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{wl_display_get_fd(display), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        wl_display_cancel_read(display);
        return false;
      }
      if (wl_display_read_events(display) < 0) return false;
      if (wl_display_dispatch_pending(display) < 0) return false;
    }
    return true;
  }
};

}  // namespace

Result<KeyboardLayout> KeyboardLayout::read(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  LayoutReader r;
  r.display = wl_display_connect(nullptr);
  if (!r.display) return Error("no Wayland compositor to read the keyboard layout from");
  r.registry = wl_display_get_registry(r.display);
  static const wl_registry_listener listener = {&LayoutReader::onGlobal,
                                                &LayoutReader::onGlobalRemove};
  wl_registry_add_listener(r.registry, &listener, &r);
  // The seat arrives with the globals, its capabilities next, then the keyboard's layout.
  bool answered =
      r.runUntil([&] { return r.gotKeymap || (r.capabilitiesKnown && !r.keyboard); }, deadline);
  if (!answered) {
    if (!r.seat) return Error("the compositor names no seat");
    return Error("the compositor did not send its keyboard layout in time");
  }
  if (!r.keyboard) return Error("the compositor's seat has no keyboard");
  // Checked after the wait, since callbacks cannot return an error themselves.
  if (r.error) return r.error;
  return fromKeymapText(r.keymap);
}

Result<KeyboardLayout> KeyboardLayout::fromKeymapText(std::string_view text) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  if (!context) return Error("no XKB context");
  // A broken layout is reported as an error value, not on standard error.
  xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
  // A string_view need not end in NUL, which the C call relies on.
  std::string copy(text);
  xkb_keymap* keymap = xkb_keymap_new_from_string(context, copy.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  // The keymap holds its own reference to the context.
  xkb_context_unref(context);
  if (!keymap) return Error("the keyboard layout does not compile");
  KeyboardLayout layout;
  const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= last && key != 0; key++) {
    // Group 0 alone is read. A key with 8 levels gives its first 3, a key without any gives
    // nothing.
    const xkb_level_index_t levels =
        std::min(xkb_keymap_num_levels_for_key(keymap, key, 0), kLevels);
    for (xkb_level_index_t level = 0; level < levels; level++) {
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_keymap_key_get_syms_by_level(keymap, key, 0, level, &syms);
      for (int i = 0; i < n; i++)
        layout.keysyms_.insert(syms[i]);
    }
    // Leaves before the increment, which would wrap to 0 if the last keycode were the largest
    // possible.
    if (key == last) break;
  }
  xkb_keymap_unref(keymap);
  return layout;
}

std::uint32_t KeyboardLayout::keysymFor(char32_t codePoint) const {
  const std::uint32_t plain = portalKeysymFor(codePoint);
  if (plain == 0) return 0;
  if (has(plain)) return plain;
  // A character can have two keysyms: the euro sign is 0x20AC by name and 0x010020AC in the
  // Unicode form. A layout usually carries one of them, and the compositor wants exactly that one.
  const std::uint32_t named = xkb_utf32_to_keysym(static_cast<std::uint32_t>(codePoint));
  if (named != XKB_KEY_NoSymbol && has(named)) return named;
  return 0;
}

}  // namespace ov
