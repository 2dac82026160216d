#include "platform/wayland/keyboard_layout.h"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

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

// The modifier bits a level may need: Shift, and AltGr (Mod5, and LevelThree where the layout
// names it).
struct LevelMasks {
  xkb_mod_mask_t shift = 0;
  xkb_mod_mask_t altGr = 0;
};

xkb_mod_mask_t maskOf(xkb_keymap* keymap, const char* name) {
  xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
  return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << index;
}

LevelMasks levelMasks(xkb_keymap* keymap) {
  return {maskOf(keymap, XKB_MOD_NAME_SHIFT),
          maskOf(keymap, "Mod5") | maskOf(keymap, "LevelThree")};
}

std::uint16_t evdevOf(xkb_keycode_t key) {
  // XKB key codes are the evdev codes moved up by 8.
  return static_cast<std::uint16_t>(key - 8);
}

// The modifier key to hold: the usual one where the layout gives it that keysym, else the first
// key found with it (such as XKB's key without a physical place).
void preferKey(std::uint16_t& chosen, std::uint16_t key, std::uint16_t usual) {
  if (!chosen || key == usual) chosen = key;
}

// Keys of the main keyboard (evdev codes below 256) before the extra keys some layouts give a
// keysym too (a Euro key), then the lower level, then the lower key.
std::tuple<bool, xkb_level_index_t, std::uint16_t> rank(std::uint16_t key,
                                                        xkb_level_index_t level) {
  return {key >= 256, level, key};
}

// The stroke for a key's level, when only Shift and AltGr are needed to reach it (a level
// reached through NumLock or Control is left out).
std::optional<KeyStroke> strokeAt(xkb_keymap* keymap, xkb_keycode_t key, xkb_level_index_t level,
                                  const LevelMasks& masks) {
  if (key < 8) return std::nullopt;
  if (level == 0) return KeyStroke{evdevOf(key), false, false};
  xkb_mod_mask_t found[8];
  std::size_t n = xkb_keymap_key_get_mods_for_level(keymap, key, 0, level, found, 8);
  for (std::size_t i = 0; i < n; i++) {
    if (found[i] == 0 || (found[i] & ~(masks.shift | masks.altGr)) != 0) continue;
    return KeyStroke{evdevOf(key), (found[i] & masks.shift) != 0, (found[i] & masks.altGr) != 0};
  }
  return std::nullopt;
}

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
  std::string copy(text);
  xkb_keymap* keymap = xkb_keymap_new_from_string(context, copy.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_context_unref(context);
  if (!keymap) return Error("the keyboard layout does not compile");
  KeyboardLayout layout;
  const LevelMasks masks = levelMasks(keymap);
  struct Found {
    KeyStroke stroke;
    xkb_level_index_t level;
  };
  std::unordered_map<std::uint32_t, Found> found;
  const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= last && key != 0; key++) {
    const xkb_level_index_t levels =
        std::min(xkb_keymap_num_levels_for_key(keymap, key, 0), kLevels);
    for (xkb_level_index_t level = 0; level < levels; level++) {
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_keymap_key_get_syms_by_level(keymap, key, 0, level, &syms);
      for (int i = 0; i < n; i++) {
        layout.keysyms_.insert(syms[i]);
        if (level == 0 && syms[i] == XKB_KEY_Shift_L)
          preferKey(layout.shiftKey_, evdevOf(key), KEY_LEFTSHIFT);
        if (level == 0 && syms[i] == XKB_KEY_ISO_Level3_Shift)
          preferKey(layout.altGrKey_, evdevOf(key), KEY_RIGHTALT);
      }
      auto stroke = strokeAt(keymap, key, level, masks);
      if (!stroke) continue;
      for (int i = 0; i < n; i++) {
        auto it = found.find(syms[i]);
        if (it == found.end() ||
            rank(stroke->key, level) < rank(it->second.stroke.key, it->second.level))
          found[syms[i]] = Found{*stroke, level};
      }
    }
    if (key == last) break;
  }
  for (const auto& [keysym, f] : found) {
    if ((f.stroke.shift && !layout.shiftKey_) || (f.stroke.altGr && !layout.altGrKey_)) continue;
    layout.strokes_.emplace(keysym, f.stroke);
  }
  xkb_keymap_unref(keymap);
  return layout;
}

std::optional<KeyStroke> KeyboardLayout::strokeFor(std::uint32_t keysym) const {
  auto it = strokes_.find(keysym);
  if (it == strokes_.end()) return std::nullopt;
  return it->second;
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
