#pragma once
// The main window on GTK 3 under X11.

#include <memory>
#include <string_view>

#include "platform/ui.h"

namespace ov {

// The window of the program. RunUI must run on the thread that is to be the UI thread (the
// start-up thread); the GLib main loop of the default context runs there.
std::unique_ptr<UI> makeGtkUI(const UiOptions& options);

// A message box without any window, for the few checks made before the window exists. Runs on
// the calling thread, which must be the thread that later runs RunUI, if any. kIdNone when no
// display could be opened.
int messageBoxWithoutWindow(std::string_view text, std::string_view caption, unsigned flags);

}  // namespace ov
