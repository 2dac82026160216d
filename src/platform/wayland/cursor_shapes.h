#pragma once
// The pointer's shape code from its picture. A Wayland compositor hands out only the pointer's
// pixels, never its name, so the named pointers of the cursor theme the compositor draws from
// are loaded once and the picture is looked up among them: first by an exact key, then, for
// pictures the compositor rounded slightly differently, by a close comparison of pictures of the
// same size. A picture found nowhere is the arrow; an empty or fully transparent one is hidden.
// No X11 header is needed to use it.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace ov {

// A pointer picture: width × height pixels of red, green, blue and alpha bytes, the colour
// multiplied by alpha, rows without padding.
struct CursorBitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  bool empty() const;  // no pixels, or none that shows
};

// The exact key of a picture: equal pictures give equal keys.
std::uint64_t cursorKey(const CursorBitmap& bitmap);

// The shape code (cursor::*) for a cursor name of the theme, or -1 for names not looked for.
int cursorCodeForThemeName(const std::string& name);
// The theme names looked for, the first name of each shape first.
const std::vector<std::string>& cursorThemeNames();

// The folders a cursor theme is looked for in: XCURSOR_PATH when set, else the user's and the
// system's icon folders.
std::vector<std::string> cursorSearchPath();

// Where the pointer pictures come from: the theme name and the nominal size in pixels.
struct CursorTheme {
  std::string name = "default";
  int size = 24;
};

// The cursor theme the desktop draws the pointer from: GNOME's interface settings where they
// exist, else XCURSOR_THEME and XCURSOR_SIZE, else "default" at 24 pixels.
CursorTheme desktopCursorTheme();

class CursorShapes {
 public:
  // Loads every frame of the named pointers of `theme` (following the themes it inherits from)
  // at its size and at twice its size, for scaled displays. Folders come from `searchPath`; a
  // theme that is found nowhere loads nothing, and then every visible picture is the arrow.
  static CursorShapes load(const CursorTheme& theme, const std::vector<std::string>& searchPath);

  // Adds one picture with its code; a picture already known keeps its first code.
  void add(const CursorBitmap& bitmap, int code);
  // The code of `bitmap`: kHidden when empty, the code of an equal or very close known picture,
  // else kArrow.
  int match(const CursorBitmap& bitmap) const;
  std::size_t size() const { return known_.size(); }

 private:
  struct Known {
    CursorBitmap bitmap;
    int code;
  };
  std::vector<Known> known_;
  std::unordered_map<std::uint64_t, std::size_t> byKey_;
};

}  // namespace ov
