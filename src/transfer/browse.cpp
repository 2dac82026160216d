// Folder listings: folders first, names compared in lower case, cut to fit one message.

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "transfer/files.h"

namespace ov::transfer {
namespace {

// Lower case of every code point (full Unicode where the C.UTF-8 locale is present, ASCII
// otherwise), as UTF-8 bytes.
std::string lowerName(std::string_view name) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    Utf8Decoded d = utf8DecodeOne(name);
    char32_t c = d.codePoint;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (utf8 != static_cast<locale_t>(0)) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    }
    out += utf8Encode(c);
    name.remove_prefix(d.length);
  }
  return out;
}

struct Listed {
  FileBrowseEntry entry;
  std::string key;  // lower-case name
};

void sortListing(std::vector<Listed>& items) {
  std::stable_sort(items.begin(), items.end(), [](const Listed& a, const Listed& b) {
    if (a.entry.isDirectory != b.entry.isDirectory) return a.entry.isDirectory;
    if (a.key != b.key) return a.key < b.key;
    return a.entry.name < b.entry.name;
  });
}

std::string currentDir() {
  char buf[PATH_MAX] = {};
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

}  // namespace

void Transfers::browse(const std::string& requestId, const std::string& path) {
  FileBrowseResponse r;
  r.requestId = requestId;
  r.path = path;
  r.entries.emplace();
  auto reply = [&] { send(msg::kFileBrowseResponse, toJson(r)); };

  if (path.find('\0') != std::string::npos) {
    r.error = "invalid argument";
    return reply();
  }
  const std::string absolute = absolutePath(path, currentDir());
  DIR* dir = opendir(absolute.c_str());
  if (dir == nullptr) {
    r.error = std::strerror(errno);
    return reply();
  }
  const int dirFd = dirfd(dir);
  if (isPrivate(dirFd)) {
    closedir(dir);
    r.error = std::strerror(EACCES);
    return reply();
  }
  std::vector<Listed> items;
  int itemsRead = 0;
  errno = 0;
  while (const dirent* d = readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    ++itemsRead;
    // A name that is not UTF-8 cannot be named back by the viewer: left out, still counted.
    if (!utf8Valid(name)) continue;
    struct stat st {};
    // Links are followed for the folder flag, size and time; a dangling link is left out.
    if (fstatat(dirFd, d->d_name, &st, 0) != 0) continue;
    Listed item;
    item.entry.name = std::string(name);
    item.entry.isDirectory = S_ISDIR(st.st_mode);
    item.entry.size = item.entry.isDirectory ? 0 : static_cast<std::int64_t>(st.st_size);
    item.entry.lastModified = utcTimeText(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    item.key = lowerName(name);
    items.push_back(std::move(item));
  }
  const int readError = errno;
  closedir(dir);
  if (readError != 0 && items.empty()) {
    r.error = std::strerror(readError);
    return reply();
  }

  r.path = absolute;
  r.success = true;
  sortListing(items);
  size_t total = 300;
  for (const auto& item : items) {
    total += json::dump(toJson(item.entry)).size() + 16;
    if (total > kListingBudget) {
      r.error = format(texts::kCutListing, static_cast<int>(r.entries->size()), itemsRead);
      break;
    }
    r.entries->push_back(item.entry);
  }
  if (items.empty()) r.entries.reset();
  reply();
}

}  // namespace ov::transfer
