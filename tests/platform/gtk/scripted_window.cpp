// The real window, changed by commands read from standard input, one a line, for tests that look
// at it from outside the process (through the accessibility bus, X input and screenshots):
//   text <control> <text>     sets a control's text; "\n" in the text becomes a line break
//   enable <control> <0|1>    enables or disables a control
//   mask <0|1>                masks or shows the password box's text
//   quit                      destroys the window
// <control> is a control's name in the layout ("status", "btnAllow", ...). It prints "ready" once
// the window is shown, "done <n>" after the n-th command has been carried out on the UI thread,
// "error <n> <why>" for a command it does not know, and the name of each callback that runs.

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/gtk/gtk_ui.h"

namespace {

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::optional<ov::Control> controlNamed(const std::string& name) {
  for (const ov::ControlSpec& ctl : ov::kControls)
    if (ctl.name == name) return ctl.control;
  return std::nullopt;
}

std::string withLineBreaks(std::string text) {
  for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
    text.replace(at, 2, "\n");
  return text;
}

// Posts the command's step; false when the command is not known.
bool post(ov::UI& ui, const std::string& line, int number) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  auto finish = [number] { say("done " + std::to_string(number)); };
  if (verb == "quit") {
    ui.Destroy();
    return true;
  }
  if (verb == "mask") {
    int masked = 0;
    if (!(in >> masked)) return false;
    ui.Post([&ui, masked, finish] {
      ui.setMasked(ov::Control::kHostPassword, masked != 0);
      finish();
    });
    return true;
  }
  std::string name;
  in >> name;
  std::optional<ov::Control> c = controlNamed(name);
  if (!c) return false;
  if (verb == "text") {
    std::string text;
    std::getline(in >> std::ws, text);
    ui.Post([&ui, c = *c, text = withLineBreaks(text), finish] {
      ui.setWindowText(c, text);
      finish();
    });
    return true;
  }
  if (verb == "enable") {
    int enabled = 0;
    if (!(in >> enabled)) return false;
    ui.Post([&ui, c = *c, enabled, finish] {
      ui.setEnabled(c, enabled != 0);
      finish();
    });
    return true;
  }
  return false;
}

}  // namespace

int main() {
  // Shared with the reader, which may still be waiting for a line when the window has gone.
  std::shared_ptr<ov::UI> ui = ov::makeGtkUI({});
  auto report = [](const char* name) { return [name] { say(name); }; };
  ov::UiCallbacks& cb = ui->callbacks;
  cb.onStart = report("onStart");
  cb.onAllow = report("onAllow");
  cb.onDecline = report("onDecline");
  cb.onEnd = report("onEnd");
  cb.onInstall = report("onInstall");
  cb.onUninstall = report("onUninstall");
  cb.onHostEnd = report("onHostEnd");
  cb.onClose = [&ui] { ui->Destroy(); };
  // The reader ends with standard input; the window then goes too.
  std::thread reader;
  cb.onReady = [&] {
    say("ready");
    reader = std::thread([ui] {
      std::string line;
      for (int number = 1; std::getline(std::cin, line); ++number) {
        if (!post(*ui, line, number)) say("error " + std::to_string(number) + " " + line);
        if (line == "quit") break;
      }
      ui->Destroy();
    });
  };
  ov::Error err = ui->RunUI();
  if (reader.joinable()) reader.detach();
  if (err) {
    std::fprintf(stderr, "scripted_window: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
