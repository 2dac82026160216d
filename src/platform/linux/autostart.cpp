#include "platform/linux/autostart.h"

#include "base/files.h"
#include "base/format.h"
#include "base/utf8.h"

namespace ov {
namespace {

constexpr const char* kEntryName = "ostrane-velloq.desktop";

// Desktop entry values are UTF-8 on one line; control characters cannot be written.
Error checkWritable(std::string_view what, const std::string& text) {
  if (!utf8Valid(text)) return errorf("the %s is not UTF-8 text: %q", what, text);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return errorf("the %s holds a control character: %q", what, text);
  }
  return {};
}

// The general escaping of a string value: backslash, and the whitespace escapes.
std::string escapeValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string quoteExecArgument(const std::string& arg) {
  // Inside double quotes, '"', '`', '$' and '\' take a backslash; '%' is doubled as every
  // '%' outside a field code must be.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> autostartEntryText(const std::string& program, const std::string& argument,
                                       const std::string& description) {
  if (program.empty() || program[0] != '/')
    return errorf("not an absolute program path: %q", program);
  if (Error e = checkWritable("program path", program)) return e;
  if (Error e = checkWritable("argument", argument)) return e;
  if (Error e = checkWritable("description", description)) return e;
  // GLib looks the program up before it undoes "%%", so a path with '%' would not be found:
  // such a path starts through env, which is found and hands over to the program itself.
  std::string exec = program.find('%') == std::string::npos ? "" : "/usr/bin/env ";
  exec += quoteExecArgument(program);
  if (!argument.empty()) exec += " " + quoteExecArgument(argument);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ostrane Velloq\n"
         "Comment=" +
         escapeValue(description) +
         "\n"
         "Exec=" +
         escapeValue(exec) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<std::string> LinuxAutostart::entryPath() const {
  std::string folder = places_.autostartDir();
  if (folder.empty() || folder[0] != '/') return Error("no autostart folder");
  return folder + "/" + kEntryName;
}

Error LinuxAutostart::write(const std::string& program, const std::string& argument,
                            const std::string& description) {
  auto path = entryPath();
  if (!path) return path.error();
  auto text = autostartEntryText(program, argument, description);
  if (!text) return text.error();
  if (Error e = makeFolders(parentFolder(*path), 0700)) return e;
  return writeFileReplacing(*path, *text, 0644);
}

Error LinuxAutostart::remove() {
  auto path = entryPath();
  if (!path) return path.error();
  return removeFile(*path);
}

}  // namespace ov
