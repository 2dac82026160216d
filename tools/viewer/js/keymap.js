// Browser key codes (KeyboardEvent.code, the physical key) to Windows
// virtual-key codes with the extended-key flag, as the host expects them.

const E = true;

const TABLE = {
  Escape: [0x1b], Tab: [0x09], CapsLock: [0x14], Space: [0x20], Enter: [0x0d], Backspace: [0x08],
  ShiftLeft: [0xa0], ShiftRight: [0xa1], ControlLeft: [0xa2], ControlRight: [0xa3, E],
  AltLeft: [0xa4], AltRight: [0xa5, E], MetaLeft: [0x5b, E], MetaRight: [0x5c, E], OSLeft: [0x5b, E], OSRight: [0x5c, E],
  ContextMenu: [0x5d, E],
  Insert: [0x2d, E], Delete: [0x2e, E], Home: [0x24, E], End: [0x23, E], PageUp: [0x21, E], PageDown: [0x22, E],
  ArrowLeft: [0x25, E], ArrowUp: [0x26, E], ArrowRight: [0x27, E], ArrowDown: [0x28, E],
  PrintScreen: [0x2c, E], ScrollLock: [0x91], Pause: [0x13],
  NumLock: [0x90, E], NumpadDivide: [0x6f, E], NumpadMultiply: [0x6a], NumpadSubtract: [0x6d], NumpadAdd: [0x6b],
  NumpadEnter: [0x0d, E], NumpadDecimal: [0x6e], NumpadComma: [0x6c],
  Semicolon: [0xba], Equal: [0xbb], Comma: [0xbc], Minus: [0xbd], Period: [0xbe], Slash: [0xbf], Backquote: [0xc0],
  BracketLeft: [0xdb], Backslash: [0xdc], BracketRight: [0xdd], Quote: [0xde], IntlBackslash: [0xe2], IntlRo: [0xc1],
  Lang1: [0x15], Lang2: [0x19], KanaMode: [0x15], Convert: [0x1c], NonConvert: [0x1d],
  AudioVolumeMute: [0xad, E], AudioVolumeDown: [0xae, E], AudioVolumeUp: [0xaf, E],
  MediaTrackNext: [0xb0, E], MediaTrackPrevious: [0xb1, E], MediaStop: [0xb2, E], MediaPlayPause: [0xb3, E],
  BrowserBack: [0xa6, E], BrowserForward: [0xa7, E], BrowserRefresh: [0xa8, E], BrowserHome: [0xac, E],
};

for (let i = 0; i < 26; i++) TABLE[`Key${String.fromCharCode(65 + i)}`] = [0x41 + i];
for (let i = 0; i < 10; i++) {
  TABLE[`Digit${i}`] = [0x30 + i];
  TABLE[`Numpad${i}`] = [0x60 + i];
}
for (let i = 1; i <= 24; i++) TABLE[`F${i}`] = [0x6f + i];

// Gives { vk, extended } for a keyboard event (anything with code and keyCode),
// or null when the key has no virtual-key code.
export function virtualKey(ev) {
  const hit = TABLE[ev.code];
  if (hit) return { vk: hit[0], extended: hit[1] === true };
  // Keys without a known physical code: the legacy keyCode matches the
  // virtual-key code for the common keys.
  const kc = ev.keyCode | 0;
  if (kc > 0 && kc < 255) return { vk: kc, extended: false };
  return null;
}
