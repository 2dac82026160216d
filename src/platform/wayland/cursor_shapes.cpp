/*
 * Recognises which standard cursor a picture shows by comparing it with the pictures of a cursor
 * theme. desktopCursorTheme and cursorSearchPath work out the theme and the folders to look in;
 * CursorShapes::load then finds a file for each known name, following inherited themes, and stores
 * its pictures with their codes. match first looks for an identical picture through a hash and
 * then for the closest one of the same size. The order of the name table matters throughout,
 * because the first of several equal pictures is the one kept.
 */
#include "platform/wayland/cursor_shapes.h"

#include <X11/Xcursor/Xcursor.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "platform/desktop.h"

namespace ov {

namespace {

// Theme names and their codes; where several names share a picture the first one wins.
const std::vector<std::pair<std::string, int>>& themeNames() {
  // The order decides the result: load adds pictures in this order and add ignores repeats, so a
  // picture shared by "default" and "text" gets the code of "default".
  static const std::vector<std::pair<std::string, int>> names = {
      {"default", cursor::kArrow},
      {"left_ptr", cursor::kArrow},
      {"text", cursor::kText},
      {"xterm", cursor::kText},
      {"wait", cursor::kBusy},
      {"watch", cursor::kBusy},
      {"progress", cursor::kBackground},
      {"left_ptr_watch", cursor::kBackground},
      {"crosshair", cursor::kCross},
      {"cross", cursor::kCross},
      {"pointer", cursor::kHand},
      {"hand2", cursor::kHand},
      {"hand1", cursor::kHand},
      {"move", cursor::kMove},
      {"fleur", cursor::kMove},
      {"all-scroll", cursor::kMove},
      {"ns-resize", cursor::kResizeNS},
      {"sb_v_double_arrow", cursor::kResizeNS},
      {"row-resize", cursor::kResizeNS},
      {"n-resize", cursor::kResizeNS},
      {"s-resize", cursor::kResizeNS},
      {"ew-resize", cursor::kResizeWE},
      {"sb_h_double_arrow", cursor::kResizeWE},
      {"col-resize", cursor::kResizeWE},
      {"e-resize", cursor::kResizeWE},
      {"w-resize", cursor::kResizeWE},
      {"nesw-resize", cursor::kResizeNESW},
      {"fd_double_arrow", cursor::kResizeNESW},
      {"ne-resize", cursor::kResizeNESW},
      {"sw-resize", cursor::kResizeNESW},
      {"nwse-resize", cursor::kResizeNWSE},
      {"bd_double_arrow", cursor::kResizeNWSE},
      {"nw-resize", cursor::kResizeNWSE},
      {"se-resize", cursor::kResizeNWSE},
      {"not-allowed", cursor::kNotAllowed},
      {"no-drop", cursor::kNotAllowed},
      {"crossed_circle", cursor::kNotAllowed},
  };
  return names;
}

bool isFile(const std::string& path) {
  // stat follows symbolic links, so a cursor name that is a link to another cursor's file counts
  // as a file.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The themes `theme` inherits from, as its index.theme in the first folder holding one says.
std::vector<std::string> inheritedThemes(const std::string& theme,
                                         const std::vector<std::string>& searchPath) {
  for (const std::string& dir : searchPath) {
    std::ifstream index(dir + "/" + theme + "/index.theme");
    // Only a folder without a readable index is passed over. The first index that opens settles
    // the answer, even when it names no parents.
    if (!index) continue;
    std::vector<std::string> parents;
    std::string line;
    while (std::getline(index, line)) {
      if (line.rfind("Inherits", 0) != 0) continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string list = line.substr(eq + 1);
      // Both separators become spaces so that the stream can split the list: "Inherits=A;B,C"
      // gives A, B and C.
      for (char& c : list)
        if (c == ';' || c == ',') c = ' ';
      std::istringstream words(list);
      // The names are joined into paths later, so any that could lead out of the theme folders are
      // dropped.
      for (std::string w; words >> w;)
        if (w.find('/') == std::string::npos && w != "." && w != "..") parents.push_back(w);
      break;
    }
    return parents;
  }
  return {};
}

// The file of cursor `name` in `theme` or the themes it inherits from; empty when none has it.
std::string cursorFile(const std::string& theme, const std::string& name,
                       const std::vector<std::string>& searchPath, std::set<std::string>& seen,
                       int depth) {
  // Themes may inherit from each other in a circle; `seen` is shared by the whole recursion, so
  // each theme is searched once per cursor name. The depth limit also bounds a long chain.
  if (depth > 8 || !seen.insert(theme).second) return {};
  for (const std::string& dir : searchPath) {
    std::string path = dir + "/" + theme + "/cursors/" + name;
    if (isFile(path)) return path;
  }
  // The search is depth first: the theme's own folders come before any parent, and the first
  // parent's whole ancestry comes before the second parent.
  for (const std::string& parent : inheritedThemes(theme, searchPath)) {
    std::string path = cursorFile(parent, name, searchPath, seen, depth + 1);
    if (!path.empty()) return path;
  }
  return {};
}

CursorBitmap bitmapOf(const XcursorImage& image) {
  CursorBitmap b;
  b.width = static_cast<int>(image.width);
  b.height = static_cast<int>(image.height);
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  b.rgba.resize(n * 4);
  // The bytes are stored as R, G, B, A with the colours still multiplied by alpha: 0x80402010
  // becomes 40 20 10 80 in hex.
  for (std::size_t i = 0; i < n; i++) {
    XcursorPixel p = image.pixels[i];  // 0xAARRGGBB, colour multiplied by alpha
    b.rgba[i * 4 + 0] = static_cast<std::uint8_t>(p >> 16);
    b.rgba[i * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
    b.rgba[i * 4 + 2] = static_cast<std::uint8_t>(p);
    b.rgba[i * 4 + 3] = static_cast<std::uint8_t>(p >> 24);
  }
  return b;
}

// A channel may differ this much and still count as equal: the compositor may round the colours
// on the way (alpha multiplied again, another texture format).
constexpr int kChannelSlack = 24;

// How unlike two pictures of the same size are: the pixels that differ by more than the slack.
std::size_t differingPixels(const CursorBitmap& a, const CursorBitmap& b, std::size_t stopAt) {
  // The caller must pass pictures of the same size, as match does. A pixel counts once however
  // many of its channels differ; a difference of 24 passes and 25 does not. Counting ends once it
  // exceeds stopAt, so a result above stopAt means only "too many".
  std::size_t differing = 0;
  for (std::size_t i = 0; i + 3 < a.rgba.size(); i += 4) {
    for (int c = 0; c < 4; c++) {
      int d = static_cast<int>(a.rgba[i + c]) - static_cast<int>(b.rgba[i + c]);
      if (d > kChannelSlack || d < -kChannelSlack) {
        differing++;
        break;
      }
    }
    if (differing > stopAt) break;
  }
  return differing;
}

}  // namespace

bool CursorBitmap::empty() const {
  if (width < 1 || height < 1 ||
      rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return true;
  // Starts at the first alpha byte and steps from pixel to pixel: a picture that is transparent
  // everywhere is as empty as one without pixels.
  for (std::size_t i = 3; i < rgba.size(); i += 4)
    if (rgba[i] != 0) return false;
  return true;
}

std::uint64_t cursorKey(const CursorBitmap& bitmap) {
  // FNV-1a over the size and the pixels.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint8_t byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  // The size is mixed in first so that pictures with the same bytes but another shape, such as
  // 16x64 and 32x32, start from different states. Shifting makes the byte order independent of the
  // machine.
  for (int v : {bitmap.width, bitmap.height})
    for (int s = 0; s < 32; s += 8)
      mix(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> s));
  for (std::uint8_t byte : bitmap.rgba)
    mix(byte);
  return h;
}

int cursorCodeForThemeName(const std::string& name) {
  for (const auto& [n, code] : themeNames())
    if (n == name) return code;
  // -1 means that the name is not in the table.
  return -1;
}

const std::vector<std::string>& cursorThemeNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const auto& entry : themeNames())
      list.push_back(entry.first);
    return list;
  }();
  return names;
}

std::vector<std::string> cursorSearchPath() {
  std::vector<std::string> path;
  auto split = [&](const std::string& list, const std::string& suffix) {
    std::size_t start = 0;
    // Empty entries are skipped: "/a::/b" with the suffix "/icons" gives "/a/icons" and
    // "/b/icons". At the last entry, end is the list's size, so start moves past it and the loop
    // ends.
    while (start <= list.size()) {
      std::size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) path.push_back(list.substr(start, end - start) + suffix);
      start = end + 1;
    }
  };
  // A set XCURSOR_PATH replaces the whole default list. Otherwise the user's folders come before
  // the system's, and cursorFile takes the first match.
  if (const char* env = std::getenv("XCURSOR_PATH"); env && *env) {
    split(env, "");
    return path;
  }
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && *dataHome)
    path.push_back(std::string(dataHome) + "/icons");
  else if (home && *home)
    path.push_back(std::string(home) + "/.local/share/icons");
  if (home && *home) path.push_back(std::string(home) + "/.icons");
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  split(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share", "/icons");
  path.push_back("/usr/share/pixmaps");
  return path;
}

CursorTheme desktopCursorTheme() {
  CursorTheme theme;
  if (const char* name = std::getenv("XCURSOR_THEME"); name && *name) theme.name = name;
  if (const char* size = std::getenv("XCURSOR_SIZE"); size && *size) {
    // atoi gives 0 for text that is not a number, which the range check rejects, leaving the
    // default size.
    int n = std::atoi(size);
    if (n > 0 && n <= 256) theme.size = n;
  }
  // Looked up first: settings without an installed schema would end the program.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
             : nullptr;
  if (!schema) return theme;
  // Reading a key that the schema lacks would also end the program, so both are checked before the
  // settings are opened.
  const bool complete = g_settings_schema_has_key(schema, "cursor-theme") &&
                        g_settings_schema_has_key(schema, "cursor-size");
  g_settings_schema_unref(schema);
  if (!complete) return theme;
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  gchar* name = g_settings_get_string(settings, "cursor-theme");
  // Desktop settings override the environment, but only value by value: an empty name or a size
  // out of range leaves what was there.
  if (name && *name) theme.name = name;
  g_free(name);
  int size = g_settings_get_int(settings, "cursor-size");
  if (size > 0 && size <= 256) theme.size = size;
  g_object_unref(settings);
  return theme;
}

CursorShapes CursorShapes::load(const CursorTheme& theme,
                                const std::vector<std::string>& searchPath) {
  CursorShapes shapes;
  const std::string themeName = theme.name.empty() ? "default" : theme.name;
  const int size = theme.size > 0 && theme.size <= 256 ? theme.size : 24;
  for (const auto& [name, code] : themeNames()) {
    std::set<std::string> seen;
    std::string file = cursorFile(themeName, name, searchPath, seen, 0);
    if (file.empty()) continue;
    // Pictures are also loaded at twice the size, 24 and 48 for example, since match compares only
    // equal dimensions. If both requests yield the same pictures, add drops the repeats.
    for (int nominal : {size, size * 2}) {
      XcursorImages* images = XcursorFilenameLoadImages(file.c_str(), nominal);
      if (!images) continue;
      // An animated cursor has several frames; each is stored under the same code, so any frame
      // can be recognised.
      for (int i = 0; i < images->nimage; i++)
        if (images->images[i] && images->images[i]->pixels)
          shapes.add(bitmapOf(*images->images[i]), code);
      XcursorImagesDestroy(images);
    }
  }
  return shapes;
}

void CursorShapes::add(const CursorBitmap& bitmap, int code) {
  if (bitmap.empty()) return;
  std::uint64_t key = cursorKey(bitmap);
  if (byKey_.count(key)) return;
  // The index is taken before the push, when known_.size() is still the position the new entry
  // will get.
  byKey_.emplace(key, known_.size());
  known_.push_back(Known{bitmap, code});
}

int CursorShapes::match(const CursorBitmap& bitmap) const {
  if (bitmap.empty()) return cursor::kHidden;
  if (auto it = byKey_.find(cursorKey(bitmap)); it != byKey_.end()) {
    const Known& k = known_[it->second];
    // Different pictures can share a hash, so the pixels are compared before the code is trusted.
    if (k.bitmap.width == bitmap.width && k.bitmap.height == bitmap.height &&
        k.bitmap.rgba == bitmap.rgba)
      return k.code;
  }
  // Close enough: at most one pixel in a hundred differs beyond the slack; the closest wins.
  const std::size_t pixels = static_cast<std::size_t>(bitmap.width) * bitmap.height;
  const std::size_t allowed = pixels / 100;
  // Starting one above the limit lets the strict comparison below accept exactly the allowed
  // count. For 24x24, 576 pixels allow 5 differing ones, so best starts at 6. Below 100 pixels
  // none may differ beyond the slack.
  std::size_t best = allowed + 1;
  // A picture that resembles nothing known is reported as the plain arrow.
  int code = cursor::kArrow;
  for (const Known& k : known_) {
    if (k.bitmap.width != bitmap.width || k.bitmap.height != bitmap.height) continue;
    // Passing best as the limit ends the count early for a candidate that can no longer win; on a
    // tie the earlier entry stays.
    std::size_t d = differingPixels(k.bitmap, bitmap, best);
    if (d < best) {
      best = d;
      code = k.code;
    }
  }
  return code;
}

}  // namespace ov
