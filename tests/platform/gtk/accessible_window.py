#!/usr/bin/python3
"""The real window as a screen reader sees it, read through the accessibility bus (AT-SPI).

    accessible_window.py WINDOW_PROGRAM CASE

Runs inside a private session bus and X server (accessible_window_test.sh sets them up). Starts the
accessibility bus, then WINDOW_PROGRAM (scripted_window), which takes commands on its standard
input, and checks one CASE: names-and-roles, tab-order, keys-act, password-field or
status-announced. Exits 0 when every check of the case holds, 1 otherwise.
"""

import os
import queue
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402
import pyatspi  # noqa: E402

APP_NAME = "ostrane-velloq"
WAIT = 10.0  # generous bound for anything the window or the bus does in answer

# Roles by their value: their names differ between versions of AT-SPI ("push button", "button").
LABEL = pyatspi.ROLE_LABEL
BUTTON = pyatspi.ROLE_PUSH_BUTTON
CHECK_BOX = pyatspi.ROLE_CHECK_BOX
SEPARATOR = pyatspi.ROLE_SEPARATOR
PASSWORD = pyatspi.ROLE_PASSWORD_TEXT

# Every control of the window in reading order, as (role, accessible name) at first sight.
FIRST_SIGHT = [
    (LABEL, "Get help from your technician"),
    (LABEL, "Share the code only with someone you trust. "
            "Nothing is shared until you approve their request."),
    (LABEL, "\u2014"),
    (LABEL, "Choose Get support code to begin."),
    (BUTTON, "Get support code"),
    (LABEL, ""),
    (CHECK_BOX, "Allow copy and paste of text in both directions"),
    (CHECK_BOX, "Allow file upload, browse and download"),
    (BUTTON, "Allow screen sharing and control"),
    (BUTTON, "Decline"),
    (LABEL, "Permissions apply only to this session. You keep your mouse and keyboard."),
    (BUTTON, "End session"),
    (SEPARATOR, ""),
    (LABEL, "Unattended access"),
    (LABEL, ""),
    (BUTTON, "Disconnect"),
    (LABEL, "Password:"),
    (PASSWORD, "Password"),
    (BUTTON, "Install"),
    (BUTTON, "Uninstall"),
]
# Index of each control in FIRST_SIGHT (and among the window's accessible children).
INDEX = {name: i for i, name in enumerate([
    "title", "info", "code", "status", "btnStart", "request", "chkClipboard", "chkFiles",
    "btnAllow", "btnDecline", "footer", "btnEnd", "separator", "heading", "hostInfo",
    "btnHostEnd", "passwordLabel", "hostPassword", "btnInstall", "btnUninstall"])}
ANNOUNCED = ["code", "status", "request", "hostInfo"]


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def pump(seconds=0.0):
    """Runs the main context (where AT-SPI events arrive) for about `seconds`."""
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while ctx.iteration(False):
            pass
        if time.monotonic() >= end:
            return
        time.sleep(0.01)


def eventually(pred, what, limit=WAIT):
    end = time.monotonic() + limit
    while True:
        pump()
        value = pred()
        if value:
            return value
        if time.monotonic() >= end:
            raise Failed(what)
        time.sleep(0.05)


def start_accessibility_bus():
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                stdin=subprocess.DEVNULL)
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def address():
        try:
            reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                      "GetAddress", None, GLib.VariantType("(s)"),
                                      Gio.DBusCallFlags.NO_AUTO_START, 1000, None)
            return reply.unpack()[0]
        except GLib.Error:
            return ""

    eventually(address, "the accessibility bus did not start")
    return launcher


class Window:
    """The window program, its commands and what it prints."""

    def __init__(self, program):
        env = dict(os.environ)
        env.pop("NO_AT_BRIDGE", None)  # GTK then leaves the accessibility bus alone
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.commands = 0
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("ready")
        self.app = eventually(self._find_app, "the window never appeared on the accessibility bus")
        self.frame = eventually(lambda: self._child(self.app, pyatspi.ROLE_FRAME), "no frame")
        self.panel = eventually(lambda: self._child(self.frame, pyatspi.ROLE_PANEL), "no panel")
        eventually(lambda: self.panel.childCount == len(FIRST_SIGHT), "the controls are missing")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    @staticmethod
    def _find_app():
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == APP_NAME:
                return app
        return None

    @staticmethod
    def _child(parent, role):
        for child in parent:
            if child is not None and child.getRole() == role:
                return child
        return None

    def next_line(self, limit=WAIT):
        end = time.monotonic() + limit
        while True:
            pump()
            try:
                return self.lines.get(timeout=0.05)
            except queue.Empty:
                if time.monotonic() >= end:
                    raise Failed("the window printed nothing more")

    def expect(self, wanted):
        line = self.next_line()
        check(line == wanted, f"the window printed {line!r}, not {wanted!r}")

    def send(self, command):
        """Runs one command and waits until its step has run on the window's thread."""
        self.commands += 1
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        self.expect(f"done {self.commands}")

    def control(self, name):
        return self.panel.getChildAtIndex(INDEX[name])

    def focused(self):
        for child in self.panel:
            if child.getState().contains(pyatspi.STATE_FOCUSED):
                return child.name
        return None

    def close(self):
        """Ends the window; its exit status (a sanitizer's report makes it fail too)."""
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            return self.proc.wait(timeout=WAIT)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
            return "killed"


def key(name):
    subprocess.run(["xdotool", "key", name], check=True)


def roles_and_names(win):
    return [(c.getRole(), c.name) for c in win.panel]


def attributes(obj):
    return dict(a.split(":", 1) for a in obj.getAttributes())


def case_names_and_roles(win):
    check(win.frame.name == "Ostrane Velloq", f"window named {win.frame.name!r}")
    seen = roles_and_names(win)
    for i, (want, got) in enumerate(zip(FIRST_SIGHT, seen)):
        check(want == got, f"control {i}: {got}, not {want}")
    check(len(seen) == len(FIRST_SIGHT), f"{len(seen)} controls")
    for name in ANNOUNCED:
        attrs = attributes(win.control(name))
        check(attrs.get("live") == "polite" and attrs.get("atomic") == "true",
              f"{name} is not a live region: {attrs}")
    for name in ("title", "info", "footer", "heading", "passwordLabel"):
        check("live" not in attributes(win.control(name)), f"{name} is a live region")
    # What the window shows in use is read the same way; codes are spelled out.
    in_use = [
        # (control, text set, role, accessible name, description)
        ("code", "482 913 657", LABEL, "482 913 657", "4 8 2, 9 1 3, 6 5 7"),
        ("code", "Approval required", LABEL, "Approval required", ""),
        ("hostInfo", "Your ID: 7K2 4Q9 X1M  (online)\\nGive the ID and password to your "
         "technician.", LABEL, "Your ID: 7K2 4Q9 X1M  (online)\nGive the ID and password "
         "to your technician.", "Your ID: 7 K 2, 4 Q 9, X 1 M  (online)\nGive the ID and "
         "password to your technician."),
        ("btnInstall", "Save password", BUTTON, "Save password", ""),
        ("request", "Signed-in account: technician@example.com", LABEL,
         "Signed-in account: technician@example.com", ""),
    ]
    for control, text, role, name, description in in_use:
        win.send(f"text {control} {text}")
        obj = win.control(control)
        got = (obj.getRole(), obj.name, obj.description)
        check(got == (role, name, description), f"{control} after {text!r}: {got}")


# Tab from "Get support code" visits these, then comes back; Shift+Tab goes the other way.
TAB_ORDERS = [
    # (controls enabled first, the order of the stops)
    ([], ["Get support code", "Allow copy and paste of text in both directions",
          "Allow file upload, browse and download", "Password", "Install"]),
    (["btnAllow", "btnDecline", "btnEnd", "btnHostEnd", "btnUninstall"],
     ["Get support code", "Allow copy and paste of text in both directions",
      "Allow file upload, browse and download", "Allow screen sharing and control", "Decline",
      "End session", "Disconnect", "Password", "Install", "Uninstall"]),
]


def wait_focus(win, name, after):
    eventually(lambda: win.focused() == name,
               f"after {after} the focus is on {win.focused()!r}, not {name!r}")


def case_tab_order(win):
    wait_focus(win, "Get support code", "the start")
    for enable, stops in TAB_ORDERS:
        for control in enable:
            win.send(f"enable {control} 1")
        for i in range(1, len(stops) + 1):
            key("Tab")
            wait_focus(win, stops[i % len(stops)], f"Tab to stop {i} with {enable}")
        for i in range(len(stops) - 1, -1, -1):
            key("shift+Tab")
            wait_focus(win, stops[i], f"Shift+Tab to stop {i} with {enable}")


def checked(obj):
    return obj.getState().contains(pyatspi.STATE_CHECKED)


def case_keys_act(win):
    wait_focus(win, "Get support code", "the start")
    clipboard = win.control("chkClipboard")
    # (keys from the focus before, the control then focused, what the window prints, the
    # clipboard box's mark afterwards)
    steps = [
        ("Return", "Get support code", "onStart", False),
        ("space", "Get support code", "onStart", False),
        ("Tab space", "Allow copy and paste of text in both directions", None, True),
        ("Return", "Allow copy and paste of text in both directions", None, False),
        # The password box has no action of its own: Enter there starts nothing, and the next
        # callback is the one of the button after it.
        ("Tab Tab Return Tab Return", "Install", "onInstall", False),
        ("space", "Install", "onInstall", False),
    ]
    for keys, focus, printed, mark in steps:
        for k in keys.split():
            before = win.focused()
            key(k)
            if k == "Tab":
                eventually(lambda: win.focused() != before, f"{k} did not move the focus")
        wait_focus(win, focus, keys)
        eventually(lambda: checked(clipboard) == mark,
                   f"after {keys} the clipboard box is {'not ' if mark else ''}checked")
        if printed:
            line = win.next_line()
            check(line == printed, f"{keys} on {focus} gave {line!r}, not {printed!r}")
    # A screen reader or switch user clicks through the accessible's own action.
    for control, printed in [("btnStart", "onStart"), ("btnInstall", "onInstall")]:
        action = win.control(control).queryAction()
        check(action.getName(0) == "click", f"{control}'s action is {action.getName(0)!r}")
        action.doAction(0)
        line = win.next_line()
        check(line == printed, f"the click action of {control} gave {line!r}")
    action = clipboard.queryAction()
    action.doAction(0)
    eventually(lambda: checked(clipboard), "the click action did not check the box")


def case_password_field(win):
    field = win.control("hostPassword")
    label = win.control("passwordLabel")
    relations = {r.getRelationType(): [r.getTarget(i) for i in range(r.getNTargets())]
                 for r in field.getRelationSet()}
    check([t.name for t in relations.get(pyatspi.RELATION_LABELLED_BY, [])] == ["Password:"],
          f"the password box is labelled by {relations}")
    back = {r.getRelationType(): [r.getTarget(i).name for i in range(r.getNTargets())]
            for r in label.getRelationSet()}
    check(back.get(pyatspi.RELATION_LABEL_FOR) == ["Password"], f"the label is for {back}")
    secret = "k3Jd9sQa"
    win.send(f"text hostPassword {secret}")
    # (masked, what the field's text reads as): shown, the text is what the screen shows;
    # masked, never the password.
    for masked in (False, True, False, True):
        win.send(f"mask {int(masked)}")
        check(field.getRole() == PASSWORD,
              f"{'masked' if masked else 'shown'}, the role is {field.getRoleName()!r}")
        text = field.queryText()
        read = text.getText(0, -1)
        if masked:
            check(secret not in read and len(read) == len(secret),
                  f"masked, the field reads {read!r}")
        else:
            check(read == secret, f"shown, the field reads {read!r}")
        check(field.name == "Password", f"the field is named {field.name!r}")


def case_status_announced(win):
    events = []

    def heard(event):
        events.append((event.type, event.source, event.any_data))

    kinds = ["object:text-changed:insert", "object:property-change:accessible-name"]
    pyatspi.Registry.registerEventListener(heard, *kinds)
    try:
        changes = [
            ("status", "Connecting to the support server\u2026"),
            ("code", "482 913 657"),
            ("status", "The code is valid for 9:58."),
            ("request", "Signed-in account: technician@example.com"),
            ("hostInfo", "Your ID: 123 456 789  (online)"),
            ("code", "Sharing with technician"),
        ]
        for control, text in changes:
            events.clear()
            obj = win.control(control)
            win.send(f"text {control} {text}")
            for kind in kinds:
                eventually(lambda: any(t == kind and s == obj and d == text
                                       for t, s, d in events),
                           f"no {kind} with the new text of {control}: {events}")
    finally:
        pyatspi.Registry.deregisterEventListener(heard, *kinds)


CASES = {
    "names-and-roles": case_names_and_roles,
    "tab-order": case_tab_order,
    "keys-act": case_keys_act,
    "password-field": case_password_field,
    "status-announced": case_status_announced,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(f"usage: {sys.argv[0]} WINDOW_PROGRAM {{{','.join(CASES)}}}", file=sys.stderr)
        return 2
    launcher = start_accessibility_bus()
    win = None
    failure = None
    try:
        win = Window(sys.argv[1])
        CASES[sys.argv[2]](win)
    except Failed as failed:
        failure = str(failed)
    finally:
        status = win.close() if win else 0
        launcher.terminate()
        launcher.wait()
    if failure is None and status != 0:
        failure = f"the window program ended with {status}"
    if failure is not None:
        print(f"FAIL {sys.argv[2]}: {failure}", file=sys.stderr)
        return 1
    print(f"ok {sys.argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
