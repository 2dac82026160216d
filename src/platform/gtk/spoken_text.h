#pragma once
// How the window's texts are best read aloud. Pure text functions, apart from GTK so that they can
// be tested on their own.

#include <string>
#include <string_view>

namespace ov {

// The text with every code or ID that it shows in three groups of three letters or digits, each
// group with a digit, spelled out one character at a time: "Your ID: 123 456 789" becomes
// "Your ID: 1 2 3, 4 5 6, 7 8 9", so that a screen reader says the characters the user reads out
// rather than three numbers. Empty when the text holds no such code.
std::string spelledCodes(std::string_view text);

// The name an edit box is read by, from the text of the label before it: without the colon and
// the spaces after it.
std::string nameFromLabel(std::string_view label);

}  // namespace ov
