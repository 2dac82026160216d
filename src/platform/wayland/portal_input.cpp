#include "platform/wayland/portal_input.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/log.h"
#include "platform/wayland/desktop_session.h"

namespace ov {

namespace {

// How long reading the compositor's keyboard layout may take.
constexpr auto kLayoutLimit = std::chrono::seconds(2);
// A character the layout lacks has it read again when it was read longer ago than this.
constexpr auto kLayoutReread = std::chrono::seconds(5);
// Characters the layout cannot type are logged once each per session, up to this many.
constexpr std::size_t kMaxUntypableLogged = 32;

namespace vk {
// Windows virtual-key codes. Letters, digits, keypad digits and function keys are unbroken runs,
// so just their ends are named and evdevForVirtualKey uses the distance from the first as a table
// index.
constexpr std::uint16_t kBack = 0x08, kTab = 0x09, kClear = 0x0C, kReturn = 0x0D, kShift = 0x10,
                        kControl = 0x11, kMenu = 0x12, kPause = 0x13, kCapital = 0x14,
                        kConvert = 0x1C, kNonConvert = 0x1D, kEscape = 0x1B, kSpace = 0x20,
                        kPrior = 0x21, kNext = 0x22, kEnd = 0x23, kHome = 0x24, kLeft = 0x25,
                        kUp = 0x26, kRight = 0x27, kDown = 0x28, kSelect = 0x29, kPrint = 0x2A,
                        kSnapshot = 0x2C, kInsert = 0x2D, kDelete = 0x2E, kHelp = 0x2F, k0 = 0x30,
                        k9 = 0x39, kA = 0x41, kZ = 0x5A, kLWin = 0x5B, kRWin = 0x5C, kApps = 0x5D,
                        kSleep = 0x5F, kNumpad0 = 0x60, kNumpad9 = 0x69, kMultiply = 0x6A,
                        kAdd = 0x6B, kSeparator = 0x6C, kSubtract = 0x6D, kDecimal = 0x6E,
                        kDivide = 0x6F, kF1 = 0x70, kF24 = 0x87, kNumLock = 0x90, kScroll = 0x91,
                        kLShift = 0xA0, kRShift = 0xA1, kLControl = 0xA2, kRControl = 0xA3,
                        kLMenu = 0xA4, kRMenu = 0xA5, kBrowserBack = 0xA6, kBrowserForward = 0xA7,
                        kBrowserRefresh = 0xA8, kBrowserStop = 0xA9, kBrowserSearch = 0xAA,
                        kBrowserFavorites = 0xAB, kBrowserHome = 0xAC, kVolumeMute = 0xAD,
                        kVolumeDown = 0xAE, kVolumeUp = 0xAF, kMediaNext = 0xB0, kMediaPrev = 0xB1,
                        kMediaStop = 0xB2, kMediaPlayPause = 0xB3, kLaunchMail = 0xB4, kOem1 = 0xBA,
                        kOemPlus = 0xBB, kOemComma = 0xBC, kOemMinus = 0xBD, kOemPeriod = 0xBE,
                        kOem2 = 0xBF, kOem3 = 0xC0, kOem4 = 0xDB, kOem5 = 0xDC, kOem6 = 0xDD,
                        kOem7 = 0xDE, kOem102 = 0xE2;
}  // namespace vk

// Needs a table because evdev numbers letters along the keyboard rows, not by the alphabet, so
// KEY_A plus an offset would give a wrong key.
constexpr std::array<std::uint16_t, 26> kLetters = {
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
// In evdev KEY_0 comes after KEY_9, while the virtual-key run starts at 0.
constexpr std::array<std::uint16_t, 10> kDigits = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                                   KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
constexpr std::array<std::uint16_t, 10> kKeypad = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                                                   KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
// The evdev codes jump after F10 and again after F12, so they cannot be computed from KEY_F1.
constexpr std::array<std::uint16_t, 24> kFunction = {
    KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,  KEY_F7,  KEY_F8,
    KEY_F9,  KEY_F10, KEY_F11, KEY_F12, KEY_F13, KEY_F14, KEY_F15, KEY_F16,
    KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24};

}  // namespace

// Tries the four runs by table, then the single keys by switch. Code 0x43 lies 2 past kA and gives
// kLetters[2], KEY_C; 0x87 lies 23 past kF1 and gives KEY_F24, the last entry. The range checks
// keep each index inside its table, so a run and its table must change together.
std::optional<std::uint16_t> evdevForVirtualKey(std::uint16_t code, bool extended) {
  if (code >= vk::kA && code <= vk::kZ) return kLetters[code - vk::kA];
  if (code >= vk::k0 && code <= vk::k9) return kDigits[code - vk::k0];
  if (code >= vk::kF1 && code <= vk::kF24) return kFunction[code - vk::kF1];
  if (code >= vk::kNumpad0 && code <= vk::kNumpad9) return kKeypad[code - vk::kNumpad0];
  // The extended form is the dedicated key, the plain form the keypad's.
  auto nav = [&](std::uint16_t dedicated, std::uint16_t keypad) {
    return extended ? dedicated : keypad;
  };
  switch (code) {
    case vk::kBack:
      return KEY_BACKSPACE;
    case vk::kTab:
      return KEY_TAB;
    // The keypad's 5 produces Clear when Num Lock is off, so it joins the plain navigation codes
    // on the keypad.
    case vk::kClear:
      return KEY_KP5;
    case vk::kReturn:
      return extended ? KEY_KPENTER : KEY_ENTER;
    case vk::kShift:
      return KEY_LEFTSHIFT;
    case vk::kControl:
      return extended ? KEY_RIGHTCTRL : KEY_LEFTCTRL;
    case vk::kMenu:
      return extended ? KEY_RIGHTALT : KEY_LEFTALT;
    case vk::kPause:
      return KEY_PAUSE;
    case vk::kCapital:
      return KEY_CAPSLOCK;
    case vk::kConvert:
      return KEY_HENKAN;
    case vk::kNonConvert:
      return KEY_MUHENKAN;
    case vk::kEscape:
      return KEY_ESC;
    case vk::kSpace:
      return KEY_SPACE;
    case vk::kPrior:
      return nav(KEY_PAGEUP, KEY_KP9);
    case vk::kNext:
      return nav(KEY_PAGEDOWN, KEY_KP3);
    case vk::kEnd:
      return nav(KEY_END, KEY_KP1);
    case vk::kHome:
      return nav(KEY_HOME, KEY_KP7);
    case vk::kLeft:
      return nav(KEY_LEFT, KEY_KP4);
    case vk::kUp:
      return nav(KEY_UP, KEY_KP8);
    case vk::kRight:
      return nav(KEY_RIGHT, KEY_KP6);
    case vk::kDown:
      return nav(KEY_DOWN, KEY_KP2);
    case vk::kSelect:
      return KEY_SELECT;
    case vk::kPrint:
      return KEY_PRINT;
    // The Print Screen key is KEY_SYSRQ in evdev; KEY_PRINT is a different key.
    case vk::kSnapshot:
      return KEY_SYSRQ;
    case vk::kInsert:
      return nav(KEY_INSERT, KEY_KP0);
    case vk::kDelete:
      return nav(KEY_DELETE, KEY_KPDOT);
    case vk::kHelp:
      return KEY_HELP;
    case vk::kLWin:
      return KEY_LEFTMETA;
    case vk::kRWin:
      return KEY_RIGHTMETA;
    // The context menu key reports KEY_COMPOSE in evdev, not KEY_MENU.
    case vk::kApps:
      return KEY_COMPOSE;
    case vk::kSleep:
      return KEY_SLEEP;
    case vk::kMultiply:
      return KEY_KPASTERISK;
    case vk::kAdd:
      return KEY_KPPLUS;
    case vk::kSeparator:
      return KEY_KPCOMMA;
    case vk::kSubtract:
      return KEY_KPMINUS;
    case vk::kDecimal:
      return KEY_KPDOT;
    case vk::kDivide:
      return KEY_KPSLASH;
    case vk::kNumLock:
      return KEY_NUMLOCK;
    case vk::kScroll:
      return KEY_SCROLLLOCK;
    // These codes already name their side, so the extended flag is ignored from here on.
    case vk::kLShift:
      return KEY_LEFTSHIFT;
    case vk::kRShift:
      return KEY_RIGHTSHIFT;
    case vk::kLControl:
      return KEY_LEFTCTRL;
    case vk::kRControl:
      return KEY_RIGHTCTRL;
    case vk::kLMenu:
      return KEY_LEFTALT;
    case vk::kRMenu:
      return KEY_RIGHTALT;
    case vk::kBrowserBack:
      return KEY_BACK;
    case vk::kBrowserForward:
      return KEY_FORWARD;
    case vk::kBrowserRefresh:
      return KEY_REFRESH;
    case vk::kBrowserStop:
      return KEY_STOP;
    case vk::kBrowserSearch:
      return KEY_SEARCH;
    case vk::kBrowserFavorites:
      return KEY_BOOKMARKS;
    case vk::kBrowserHome:
      return KEY_HOMEPAGE;
    case vk::kVolumeMute:
      return KEY_MUTE;
    case vk::kVolumeDown:
      return KEY_VOLUMEDOWN;
    case vk::kVolumeUp:
      return KEY_VOLUMEUP;
    case vk::kMediaNext:
      return KEY_NEXTSONG;
    case vk::kMediaPrev:
      return KEY_PREVIOUSSONG;
    case vk::kMediaStop:
      return KEY_STOPCD;
    case vk::kMediaPlayPause:
      return KEY_PLAYPAUSE;
    case vk::kLaunchMail:
      return KEY_MAIL;
    // Punctuation maps by its place on a US keyboard; the character that appears depends on the
    // compositor's layout.
    case vk::kOem1:
      return KEY_SEMICOLON;
    case vk::kOemPlus:
      return KEY_EQUAL;
    case vk::kOemComma:
      return KEY_COMMA;
    case vk::kOemMinus:
      return KEY_MINUS;
    case vk::kOemPeriod:
      return KEY_DOT;
    case vk::kOem2:
      return KEY_SLASH;
    case vk::kOem3:
      return KEY_GRAVE;
    case vk::kOem4:
      return KEY_LEFTBRACE;
    case vk::kOem5:
      return KEY_BACKSLASH;
    case vk::kOem6:
      return KEY_RIGHTBRACE;
    case vk::kOem7:
      return KEY_APOSTROPHE;
    case vk::kOem102:
      return KEY_102ND;
    default:
      return std::nullopt;
  }
}

// Returns 0 for a character that has no keysym here, which typeText skips. é (U+00E9) gives 0xe9
// and € (U+20AC) gives 0x010020ac.
std::uint32_t portalKeysymFor(char32_t c) {
  switch (c) {
    case U'\b':
      return 0xff08;  // BackSpace
    case U'\t':
      return 0xff09;  // Tab
    case U'\n':
    case U'\r':
      return 0xff0d;  // Return
    default:
      break;
  }
  // Rejects the control characters the switch did not take, such as Escape, along with DEL and the
  // range 0x80 to 0x9f.
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  // Surrogates are halves of a UTF-16 pair, not characters.
  if (c >= 0xd800 && c <= 0xdfff) return 0;
  if (c > 0x10ffff) return 0;
  // Latin-1 keysyms equal their code points; every other character has a Unicode keysym.
  if (c <= 0xff) return static_cast<std::uint32_t>(c);
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

// A move that cannot be placed on a stream returns before last_ changes, so pointerPosition keeps
// reporting the move before it. Position and time are stored under one lock, as pointerPosition
// needs them to belong together.
void WaylandInputInjector::moveTo(const Monitor& display, PixelPoint at) {
  auto o = desktop_.current();
  if (!o) return;
  auto point = streamPointOn(o->displays, display, at);
  if (!point) return;
  std::lock_guard lock(mu_);
  o->session->pointerMotionAbsolute(point->node, point->x, point->y);
  last_ = at;
  movedAt_ = std::chrono::steady_clock::now();
}

// A button other than left or right is sent as the middle one.
void WaylandInputInjector::button(MouseButton button, bool down) {
  auto o = desktop_.current();
  if (!o) return;
  std::int32_t code = button == MouseButton::kLeft    ? BTN_LEFT
                      : button == MouseButton::kRight ? BTN_RIGHT
                                                      : BTN_MIDDLE;
  std::lock_guard lock(mu_);
  o->session->pointerButton(code, down);
}

void WaylandInputInjector::wheelVertical(int notches) {
  auto o = desktop_.current();
  if (!o || notches == 0) return;
  std::lock_guard lock(mu_);
  // The portal's steps grow downwards.
  o->session->pointerAxisDiscrete(0, -notches);
}

// Axis 1 is the horizontal one; unlike the vertical wheel, its sign passes through unchanged.
void WaylandInputInjector::wheelHorizontal(int notches) {
  auto o = desktop_.current();
  if (!o || notches == 0) return;
  std::lock_guard lock(mu_);
  o->session->pointerAxisDiscrete(1, notches);
}

// Press and release are separate calls and must carry the same extended flag: Control pressed as
// extended and released as plain would press the right key and release the left.
void WaylandInputInjector::key(std::uint16_t virtualKey, bool down, bool extended) {
  auto code = evdevForVirtualKey(virtualKey, extended);
  if (!code) return;
  auto o = desktop_.current();
  if (!o) return;
  std::lock_guard lock(mu_);
  o->session->keyboardKeycode(*code, down);
}

// Sends each character as a keysym press and release. With a known layout, characters it lacks are
// skipped and logged; without one, the keysyms from portalKeysymFor go out unchecked.
void WaylandInputInjector::typeText(std::u32string_view codePoints) {
  auto o = desktop_.current();
  if (!o) return;
  std::shared_ptr<const KeyboardLayout> layout = layoutFor(o->session, false);
  // The person at the screen may have switched layouts since it was read: a character the
  // layout lacks has it read again, at most every few seconds.
  if (layout && std::any_of(codePoints.begin(), codePoints.end(), [&](char32_t c) {
        // Characters without a keysym are left out of the test, as they are skipped anyway and a
        // fresh read could not help them.
        return portalKeysymFor(c) && !layout->keysymFor(c);
      }))
    layout = layoutFor(o->session, true);
  // Collected here so that logging happens after mu_ is released.
  std::vector<char32_t> untypable;
  {
    // Held for the whole text, so that no click or key from another thread lands between its
    // characters.
    std::lock_guard lock(mu_);
    for (char32_t c : codePoints) {
      std::uint32_t keysym = portalKeysymFor(c);
      if (!keysym) continue;
      if (layout) {
        // The compositor types only what its layout has; the rest would vanish unnoticed.
        std::uint32_t typable = layout->keysymFor(c);
        if (!typable) {
          // The size test comes first, so the set stops growing at the limit. The character is
          // skipped whether or not it is logged.
          if (untypable_.size() < kMaxUntypableLogged && untypable_.insert(c).second)
            untypable.push_back(c);
          continue;
        }
        // The layout's own keysym replaces the computed one, since that is the form the layout is
        // known to hold.
        keysym = typable;
      }
      o->session->keyboardKeysym(keysym, true);
      o->session->keyboardKeysym(keysym, false);
    }
  }
  for (char32_t c : untypable) {
    char code[16];
    // Pads to at least four digits, as in U+00E9; the largest code point, U+10FFFF, takes nine
    // bytes with its terminator.
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    logf("input: the keyboard layout cannot type %v", code);
  }
}

std::shared_ptr<const KeyboardLayout> WaylandInputInjector::layoutFor(
    const std::shared_ptr<DesktopSession>& session, bool again) {
  const auto now = std::chrono::steady_clock::now();
  bool sameSession;
  {
    std::lock_guard lock(mu_);
    sameSession = !layoutSession_.owner_before(session) && !session.owner_before(layoutSession_);
    if (sameSession && (!again || now - layoutReadAt_ < kLayoutReread)) return layout_;
  }
  // The session's own keyboard layout where it has one; else read outside the lock: it is a
  // round trip to the compositor.
  std::shared_ptr<const KeyboardLayout> layout = session->keyboardLayout();
  if (!layout) {
    auto read = KeyboardLayout::read(kLayoutLimit);
    if (read)
      layout = std::make_shared<const KeyboardLayout>(std::move(*read));
    else
      logf("input: the keyboard layout is unknown, text is sent as it is: %v", read.error());
  }
  std::lock_guard lock(mu_);
  layoutSession_ = session;
  layout_ = layout;
  layoutReadAt_ = now;
  if (!sameSession) untypable_.clear();
  return layout;
}

// Nothing is returned when there is neither a reported position nor an earlier move.
std::optional<PixelPoint> WaylandInputInjector::pointerPosition() {
  // Where the compositor sends it, the pointer's real position, unless it predates the last move
  // (the move's own report is still on its way); else where it was moved to.
  auto real = desktop_.pointerPosition();
  std::lock_guard lock(mu_);
  // Before the first move any reported position is taken. Afterwards it must be strictly newer
  // than movedAt_: one seen 5 ms before the move loses to last_, one seen 5 ms after it wins.
  if (real && (!last_ || real->seen > movedAt_)) return real->at;
  return last_;
}

}  // namespace ov
