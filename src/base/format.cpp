/*
 * Expands a format text against a list of typed arguments in a single pass. For each directive,
 * parseDirective fills a Directive, Render turns the next argument into text by its type and verb,
 * and pad brings that text to the width. Arguments are used strictly in order. A mismatch between
 * format and arguments does not fail the call: it is written into the output as a "%!" marker, so
 * a log line or error text still appears.
 */
#include "base/format.h"

#include <cstdio>
#include <cstring>

#include "base/utf8.h"

namespace ov {
namespace {

struct Directive {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Width is measured with utf8Length rather than in bytes, and text that is already wide enough is
// never cut. A minus flag wins over a zero flag, since it is tested first.
void pad(std::string& out, std::string_view body, const Directive& dir) {
  int fill = dir.width - static_cast<int>(utf8Length(body));
  if (fill <= 0) {
    out += body;
    return;
  }
  if (dir.minus) {
    out += body;
    out.append(static_cast<size_t>(fill), ' ');
    return;
  }
  // Zeros go between the sign and the digits: -42 with "%05d" becomes "-0042", not "00-42".
  if (dir.zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    out += body[0];
    out.append(static_cast<size_t>(fill), '0');
    out += body.substr(1);
    return;
  }
  out.append(static_cast<size_t>(fill), dir.zero ? '0' : ' ');
  out += body;
}

std::string integerText(std::int64_t v, const Directive& dir) {
  std::string s;
  if (dir.verb == 'x') {
    // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose magnitude has
    // no signed form. -255 comes out as "-ff".
    std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(mag));
    s = v < 0 ? std::string("-") + buf : std::string(buf);
  } else {
    s = std::to_string(v);
    if (v >= 0 && dir.plus)
      s.insert(s.begin(), '+');
    else if (v >= 0 && dir.space)
      s.insert(s.begin(), ' ');
  }
  return s;
}

std::string unsignedText(std::uint64_t v, const Directive& dir) {
  char buf[32];
  std::snprintf(buf, sizeof buf, dir.verb == 'x' ? "%llx" : "%llu",
                static_cast<unsigned long long>(v));
  std::string s(buf);
  if (dir.verb != 'x' && dir.plus) s.insert(s.begin(), '+');
  return s;
}

std::string doubleText(double d, const Directive& dir) {
  char fmt[16];
  // Verbs that mean nothing for a floating-point number, such as %v or %d, fall back to %g.
  char verb = (dir.verb == 'f' || dir.verb == 'g' || dir.verb == 'e') ? dir.verb : 'g';
  if (dir.precision >= 0) {
    std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", dir.plus ? "+" : "", dir.precision, verb);
  } else if (verb == 'f') {
    std::snprintf(fmt, sizeof fmt, "%%%sf", dir.plus ? "+" : "");
  } else {
    std::snprintf(fmt, sizeof fmt, "%%%s%c", dir.plus ? "+" : "", verb);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, d);
  return buf;
}

std::string hexOfBytes(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // The unsigned type matters: a byte of 0x80 or more in a signed char would give a negative
  // index. "AB" becomes "4142".
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The verbs q and x are tested before the precision, so they take the whole text and ignore it.
std::string textOf(std::string_view s, const Directive& dir) {
  if (dir.verb == 'q') return quote(s);
  if (dir.verb == 'x') return hexOfBytes(s);
  if (dir.precision >= 0) return std::string(utf8Prefix(s, static_cast<size_t>(dir.precision)));
  return std::string(s);
}

// Visitor with one overload for each alternative of FormatArg's variant. It borrows the directive
// and the place for the wrapped error, so it must not outlive the call that builds it; a null
// `wrapped` means that no cause is collected.
struct Render {
  const Directive& dir;
  Error* wrapped;

  std::string operator()(std::string_view s) const { return textOf(s, dir); }
  std::string operator()(std::int64_t v) const {
    if (dir.verb == 'q') return quote(utf8Encode(static_cast<char32_t>(v)));
    if (dir.verb == 'f' || dir.verb == 'g' || dir.verb == 'e')
      return doubleText(static_cast<double>(v), dir);
    return integerText(v, dir);
  }
  std::string operator()(std::uint64_t v) const {
    if (dir.verb == 'f' || dir.verb == 'g' || dir.verb == 'e')
      return doubleText(static_cast<double>(v), dir);
    return unsignedText(v, dir);
  }
  std::string operator()(bool b) const { return textOf(b ? "true" : "false", dir); }
  std::string operator()(double d) const { return doubleText(d, dir); }
  std::string operator()(const Error* e) const {
    // Only the first non-empty error given to %w is kept; later ones still appear in the text but
    // do not become the cause.
    if (dir.verb == 'w' && wrapped && !*wrapped && *e) *wrapped = *e;
    if (!*e) return textOf("<nil>", dir);
    return textOf(e->message(), dir);
  }
  std::string operator()(std::nullptr_t) const { return textOf("<nil>", dir); }
};

// Parses the flags, width and precision after '%'; returns the index of the verb.
size_t parseDirective(std::string_view fmt, size_t i, Directive& dir) {
  // For "%-8.3f" this sets minus, width 8 and precision 3 and returns the index of "f". A zero
  // before the width is taken here as a flag, so "%05d" means zero fill and width 5.
  for (; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '-')
      dir.minus = true;
    else if (c == '+')
      dir.plus = true;
    else if (c == ' ')
      dir.space = true;
    else if (c == '0')
      dir.zero = true;
    else if (c == '#')
      dir.sharp = true;
    else
      break;
  }
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    dir.width = (dir.width < 0 ? 0 : dir.width) * 10 + (fmt[i] - '0');
    // Capping after each digit keeps the next multiplication far from overflow, however many
    // digits the format holds.
    if (dir.width > 4096) dir.width = 4096;
    ++i;
  }
  if (i < fmt.size() && fmt[i] == '.') {
    ++i;
    // A dot without digits counts as precision 0, which differs from -1, the mark for no precision
    // given.
    dir.precision = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      dir.precision = dir.precision * 10 + (fmt[i] - '0');
      if (dir.precision > 4096) dir.precision = 4096;
      ++i;
    }
  }
  return i;
}

}  // namespace

Formatted formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args) {
  Formatted result;
  std::string& out = result.text;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Directive dir;
    i = parseDirective(fmt, i + 1, dir);
    // The format ended inside a directive, so there is no verb to read at this index.
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    dir.verb = fmt[i];
    if (dir.verb == '%') {
      out += '%';
      continue;
    }
    // The argument list ran out: "%d" without an argument gives "%!d(MISSING)", and the rest of
    // the format is still processed.
    if (next == args.end()) {
      out += "%!";
      out += dir.verb;
      out += "(MISSING)";
      continue;
    }
    std::string body = std::visit(Render{dir, &result.wrapped}, next->value);
    ++next;
    pad(out, body, dir);
  }
  if (next != args.end()) {
    // Arguments left over are listed in their plain form: format("a", 5, "b") gives "a%!(EXTRA 5,
    // b)".
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      Directive dir;
      dir.verb = 'v';
      out += std::visit(Render{dir, nullptr}, next->value);
    }
    out += ")";
  }
  return result;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Bytes from 0x80 up are decoded as a sequence. An invalid one is escaped and skipped singly,
    // so that decoding can resume at the very next byte.
    Utf8Decoded d = utf8DecodeOne(text.substr(i));
    if (!d.valid) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      i += 1;
      continue;
    }
    if (d.codePoint < 0xA0 || d.codePoint == 0x2028 || d.codePoint == 0x2029 ||
        d.codePoint == 0xFEFF) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(d.codePoint));
      out += buf;
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  out += '"';
  return out;
}

}  // namespace ov
