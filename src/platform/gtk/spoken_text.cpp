#include "platform/gtk/spoken_text.h"

namespace ov {
namespace {

constexpr size_t kGroups = 3;
constexpr size_t kGroupSize = 3;
constexpr size_t kCodeLength = kGroups * kGroupSize + kGroups - 1;  // "123 456 789"

bool isCodeChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A group of a code: letters and digits, at least one digit, so that a word of three letters
// next to a code ("and") is not read as part of it.
bool groupAt(std::string_view text, size_t at) {
  bool digit = false;
  for (size_t i = at; i < at + kGroupSize; ++i) {
    if (!isCodeChar(text[i])) return false;
    digit = digit || isDigit(text[i]);
  }
  return digit;
}

// A grouped code starts at `at`: three groups split by single spaces, and no letter or digit right
// before or after it (so a longer run of digits is not taken apart).
bool codeAt(std::string_view text, size_t at) {
  if (at + kCodeLength > text.size()) return false;
  if (at > 0 && isCodeChar(text[at - 1])) return false;
  if (at + kCodeLength < text.size() && isCodeChar(text[at + kCodeLength])) return false;
  for (size_t g = 0; g < kGroups; ++g) {
    size_t start = at + g * (kGroupSize + 1);
    if (!groupAt(text, start)) return false;
    if (g + 1 < kGroups && text[start + kGroupSize] != ' ') return false;
  }
  return true;
}

// "123 456 789" as "1 2 3, 4 5 6, 7 8 9".
void spellCode(std::string_view code, std::string& out) {
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] == ' ') {
      out += ", ";
      continue;
    }
    if (i > 0 && code[i - 1] != ' ') out += ' ';
    out += code[i];
  }
}

}  // namespace

std::string spelledCodes(std::string_view text) {
  std::string out;
  bool found = false;
  size_t i = 0;
  while (i < text.size()) {
    if (codeAt(text, i)) {
      spellCode(text.substr(i, kCodeLength), out);
      i += kCodeLength;
      found = true;
      continue;
    }
    out += text[i++];
  }
  return found ? out : std::string();
}

std::string nameFromLabel(std::string_view label) {
  while (!label.empty() && (label.back() == ' ' || label.back() == ':'))
    label.remove_suffix(1);
  return std::string(label);
}

}  // namespace ov
