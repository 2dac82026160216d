#pragma once
// The main window as the controllers (App, HostMode, start-up) see it. One UI thread owns the
// window; every other thread changes it only through steps handed to Post, which run on the UI
// thread in posting order. Button clicks, the title-bar close and a second instance's request each
// start their callback on a new task, never on the UI thread.
//
// The real window lives in platform/gtk; platform/fake holds an in-memory version for tests.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"

namespace ov {

// The window's controls, in creation and tab order.
enum class Control {
  kTitle,
  kInfo,
  kCode,
  kStatus,
  kBtnStart,
  kRequest,
  kChkClipboard,
  kChkFiles,
  kBtnAllow,
  kBtnDecline,
  kFooter,
  kBtnEnd,
  kSeparator,
  kHeading,
  kHostInfo,
  kBtnHostEnd,
  kPasswordLabel,
  kHostPassword,
  kBtnInstall,
  kBtnUninstall,
};
inline constexpr size_t kControlCount = 20;

enum class ControlKind { kLabel, kButton, kCheckBox, kEdit, kSeparator };

// One control of the window: position and size in layout units (one unit is one pixel at 96 DPI),
// its font in points, and its state when the window first appears.
struct ControlSpec {
  Control control;
  ControlKind kind;
  std::string_view name;
  std::string_view text;
  int x, y, width, height;
  int points;
  bool bold;
  bool enabled;
  bool tabStop;
};

// The client area in layout units.
inline constexpr int kClientWidth = 520;
inline constexpr int kClientHeight = 566;
inline constexpr std::string_view kWindowTitle = "Ostrane Velloq";

// clang-format off
inline constexpr std::array<ControlSpec, kControlCount> kControls = {{
  {Control::kTitle, ControlKind::kLabel, "title", "Get help from your technician",
   24, 12, 472, 30, 15, true, true, false},
  {Control::kInfo, ControlKind::kLabel, "info",
   "Share the code only with someone you trust. Nothing is shared until you approve their request.",
   24, 46, 472, 36, 10, false, true, false},
  {Control::kCode, ControlKind::kLabel, "code", "\xE2\x80\x94",
   24, 84, 472, 44, 22, true, true, false},
  {Control::kStatus, ControlKind::kLabel, "status", "Choose Get support code to begin.",
   24, 130, 472, 50, 10, false, true, false},
  {Control::kBtnStart, ControlKind::kButton, "btnStart", "Get support code",
   24, 182, 200, 30, 10, false, true, true},
  {Control::kRequest, ControlKind::kLabel, "request", "",
   24, 218, 472, 44, 10, false, true, false},
  {Control::kChkClipboard, ControlKind::kCheckBox, "chkClipboard",
   "Allow copy and paste of text in both directions",
   24, 264, 472, 22, 10, false, true, true},
  {Control::kChkFiles, ControlKind::kCheckBox, "chkFiles", "Allow file upload, browse and download",
   24, 288, 472, 22, 10, false, true, true},
  {Control::kBtnAllow, ControlKind::kButton, "btnAllow", "Allow screen sharing and control",
   24, 316, 300, 32, 10, false, false, true},
  {Control::kBtnDecline, ControlKind::kButton, "btnDecline", "Decline",
   336, 316, 160, 32, 10, false, false, true},
  {Control::kFooter, ControlKind::kLabel, "footer",
   "Permissions apply only to this session. You keep your mouse and keyboard.",
   24, 354, 472, 22, 10, false, true, false},
  {Control::kBtnEnd, ControlKind::kButton, "btnEnd", "End session",
   24, 380, 160, 30, 10, false, false, true},
  {Control::kSeparator, ControlKind::kSeparator, "separator", "",
   24, 424, 472, 2, 10, false, true, false},
  {Control::kHeading, ControlKind::kLabel, "heading", "Unattended access",
   24, 434, 472, 22, 11, true, true, false},
  {Control::kHostInfo, ControlKind::kLabel, "hostInfo", "",
   24, 460, 340, 42, 10, false, true, false},
  {Control::kBtnHostEnd, ControlKind::kButton, "btnHostEnd", "Disconnect",
   376, 464, 120, 30, 10, false, false, true},
  {Control::kPasswordLabel, ControlKind::kLabel, "passwordLabel", "Password:",
   24, 520, 76, 22, 10, false, true, false},
  {Control::kHostPassword, ControlKind::kEdit, "hostPassword", "",
   100, 516, 160, 26, 10, false, true, true},
  {Control::kBtnInstall, ControlKind::kButton, "btnInstall", "Install",
   270, 515, 120, 28, 10, false, true, true},
  {Control::kBtnUninstall, ControlKind::kButton, "btnUninstall", "Uninstall",
   398, 515, 98, 28, 10, false, false, true},
}};
// clang-format on

inline constexpr const ControlSpec& controlSpec(Control c) {
  return kControls[static_cast<size_t>(c)];
}

// Message box flags and answers, with the values the rest of the program already uses.
namespace mb {
inline constexpr unsigned kOk = 0x0;
inline constexpr unsigned kOkCancel = 0x1;
inline constexpr unsigned kYesNoCancel = 0x3;
inline constexpr unsigned kYesNo = 0x4;
inline constexpr unsigned kRetryCancel = 0x5;
inline constexpr unsigned kButtonsMask = 0xF;
inline constexpr unsigned kIconError = 0x10;
inline constexpr unsigned kIconQuestion = 0x20;
inline constexpr unsigned kIconWarning = 0x30;
inline constexpr unsigned kIconInformation = 0x40;
inline constexpr unsigned kIconMask = 0xF0;
inline constexpr unsigned kTopmost = 0x40000;
}  // namespace mb

inline constexpr int kIdNone = 0;  // the box could not be shown
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdRetry = 4;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

enum class BoxOwner { kNone, kMainWindow };

// The text as a control shows it: bytes that are not valid UTF-8 become U+FFFD, and a text that
// holds a NUL character cannot be shown and becomes "?".
inline std::string wstr(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "?";
  return utf8Sanitize(text);
}

// What the window calls when the user acts. Set them before RunUI; they are read-only afterwards.
// Every callback except onReady runs on a new task of its own.
struct UiCallbacks {
  std::function<void()> onStart;          // "Get support code"
  std::function<void()> onAllow;          // "Allow screen sharing and control"
  std::function<void()> onDecline;        // "Decline"
  std::function<void()> onEnd;            // "End session"
  std::function<void()> onInstall;        // "Install" / "Save password"
  std::function<void()> onUninstall;      // "Uninstall"
  std::function<void()> onHostEnd;        // "Disconnect"
  std::function<void()> onCodeRequested;  // a second instance asked for a code
  std::function<void()> onReady;          // once, on the UI thread, after the window is shown
  std::function<void()> onClose;          // title-bar close; without it the window is destroyed
};

struct UiOptions {
  bool background = false;  // started with "--background": shown minimised, without focus
};

class UI {
 public:
  virtual ~UI() = default;

  UiCallbacks callbacks;

  // --- Any thread ---

  // Creates the window and runs the UI thread's loop on the calling thread, which becomes the UI
  // thread. Returns when the window has been destroyed, or an error when it could not be made.
  virtual Error RunUI() = 0;
  // Queues `step` to run on the UI thread after every step posted before it. Never waits. A step
  // posted after the window was destroyed never runs.
  virtual void Post(std::function<void()> step) = 0;
  // Posts the destruction of the window, which ends RunUI. Harmless when repeated.
  virtual void Destroy() = 0;
  // A second instance's request: restore and raise the window, then start onCodeRequested on a
  // new task.
  virtual void RequestCode() = 0;
  // The current text of a control, read on the UI thread while the caller waits. Empty when the
  // window is gone. Do not hold a lock that a posted step takes while calling this.
  virtual std::string Text(Control c) = 0;
  // Shows a message box built and run on the UI thread; the caller waits for the answer (kIdOk,
  // kIdCancel, kIdYes, kIdNo, ...). kIdNone when it could not be shown. `flags` combine mb::
  // values; texts follow the wstr rules.
  virtual int messageBox(BoxOwner owner, std::string_view text, std::string_view caption,
                         unsigned flags) = 0;
  // True on the UI thread.
  virtual bool onUiThread() const = 0;

  // --- UI thread (inside posted steps) ---

  // true: clear and enable both permission check boxes; false: disable both, marks unchanged.
  virtual void Permissions(bool enabled) = 0;
  virtual bool Checked(Control box) = 0;
  virtual void SetChecked(Control box, bool checked) = 0;
  // Sets a control's text, converted by wstr.
  virtual void setWindowText(Control c, std::string_view text) = 0;
  virtual void setEnabled(Control c, bool enabled) = 0;
  // Shows an edit control's text as bullets (true) or readable (false).
  virtual void setMasked(Control c, bool masked) = 0;
  // Restores the window, brings it to the front and asks the desktop for the user's attention.
  virtual void Attention() = 0;
  virtual void Minimize() = 0;
  virtual void Restore() = 0;
  virtual void Raise() = 0;
};

}  // namespace ov
