#!/usr/bin/python3
"""Answers the KDE portal backend's consent dialog on the headless Plasma test desktop.

    kde_portal_robot.py [--deny] [--no-restore] [--no-answer] [--timeout S] [--ready-file PATH]

The robot watches the session bus for the portal asking its KDE backend to start a
remote-desktop or screen-cast session, then finds the backend's dialog ("Remote control
requested", "Screen Sharing") in the accessibility tree (with-kwin.sh turns on Qt's AT-SPI
bridge) and answers it as a person would: "Share", or "Cancel" with --deny. The dialog's "Allow
restoring on future sessions" box is left as the backend shows it (ticked) unless --no-restore
unticks it first. It answers every such request until it is terminated, and exits 1 when none
came within --timeout seconds (not with --no-answer).

--no-answer leaves the dialog up: it only logs what it sees. "the portal asks for consent" is the
portal's call to its backend, which the backend may answer without a dialog (a remembered or
pre-authorised grant); "the dialog is up" is logged once the dialog is on screen (so that a test
can tell that a session opened without one); "the portal withdrew its question" when the portal
takes its call back.

--ready-file: the file is written once the robot watches the bus.

Every step is logged on stderr with the prefix "kde_portal_robot: ".
"""

import argparse
import sys
import warnings

import dbus
import dbus.mainloop.glib
import gi
from gi.repository import GLib

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.filterwarnings("ignore", category=DeprecationWarning)

BACKEND_APP = "xdg-desktop-portal-kde"
# How many accessible objects a search of the desktop's tree looks at, at most.
TREE_LIMIT = 20000
# How long the dialog may take to show up and take an answer.
DIALOG_WAIT_MS = 30000
POLL_MS = 250


def log(text):
    print("kde_portal_robot: " + text, file=sys.stderr, flush=True)


def children(node):
    try:
        return [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except GLib.Error:
        return []


def find_all(root, wanted):
    found, stack, seen = [], [root], 0
    while stack and seen < TREE_LIMIT:
        node = stack.pop()
        seen += 1
        if node is None:
            continue
        try:
            if wanted(node):
                found.append(node)
        except GLib.Error:
            continue
        stack.extend(children(node))
    return found


def press(node, action_name):
    """Runs the accessible action named `action_name` ("Press", "Toggle") of `node`."""
    if node.get_action_iface() is None:
        return False
    # get_action_name is the Action interface's (the accessible's get_name is its own name);
    # this Atspi marks it deprecated without a replacement under that interface.
    for i in range(Atspi.Action.get_n_actions(node)):
        if Atspi.Action.get_action_name(node, i) == action_name:
            return Atspi.Action.do_action(node, i)
    return False


class Robot:
    def __init__(self, args):
        self.args = args
        self.bus = dbus.SessionBus()
        self.asked = 0
        self.answered = 0
        self.waiting = False
        self.tries_logged = 0
        for interface in ("org.freedesktop.impl.portal.RemoteDesktop",
                          "org.freedesktop.impl.portal.ScreenCast"):
            self.bus.add_match_string(
                "eavesdrop=true,type='method_call',member='Start',interface='%s'" % interface)
        self.bus.add_match_string(
            "eavesdrop=true,type='signal',interface='org.freedesktop.portal.Request',"
            "member='Response'")
        self.bus.add_match_string(
            "eavesdrop=true,type='method_call',member='Close',"
            "interface='org.freedesktop.impl.portal.Request'")
        self.bus.add_message_filter(self.on_message)

    def on_message(self, bus, message):
        member, interface = message.get_member(), message.get_interface()
        if member == "Start" and interface in ("org.freedesktop.impl.portal.RemoteDesktop",
                                               "org.freedesktop.impl.portal.ScreenCast"):
            remote = interface.endswith("RemoteDesktop")
            self.asked += 1
            log("the portal asks for consent (%s)" % ("remote desktop" if remote else "screen cast"))
            self.waiting = True
            self.tries = 0
            GLib.timeout_add(POLL_MS, self.answer)
        elif member == "Close" and interface == "org.freedesktop.impl.portal.Request":
            log("the portal withdrew its question")
        elif member == "Response" and self.waiting:
            self.waiting = False
            self.answered += 1
            log("the portal answered")

    def dialog(self):
        """The backend's open dialog: its Share and Cancel buttons and the restore box, or
        None while it is not (yet) in the tree."""
        desktop = Atspi.get_desktop(0)
        for app in children(desktop):
            if app is None or app.get_name() != BACKEND_APP:
                continue
            buttons = find_all(app, lambda n: n.get_role() == Atspi.Role.PUSH_BUTTON
                               and n.get_name() in ("Share", "Cancel")
                               and n.get_state_set().contains(Atspi.StateType.SHOWING))
            named = {b.get_name(): b for b in buttons}
            if "Share" in named and "Cancel" in named:
                boxes = find_all(app, lambda n: n.get_role() == Atspi.Role.CHECK_BOX
                                 and "restor" in (n.get_name() or "").lower())
                return named, (boxes[0] if boxes else None)
        return None

    def answer(self):
        if not self.waiting:
            return False
        self.tries += 1
        try:
            found = self.dialog()
        except GLib.Error as e:
            log("the accessible tree cannot be read: %s" % e.message)
            found = None
        if found is None:
            if self.tries * POLL_MS >= DIALOG_WAIT_MS:
                log("the dialog did not show up in the accessible tree")
                return False
            return self.waiting
        buttons, restore = found
        if self.tries_logged != self.asked:
            self.tries_logged = self.asked
            log("the dialog is up")
        if self.args.no_answer:
            return False
        if self.args.no_restore and restore is not None:
            if restore.get_state_set().contains(Atspi.StateType.CHECKED):
                press(restore, "Toggle") or press(restore, "Press")
                log("restoring on future sessions unticked")
        if restore is not None:
            ticked = restore.get_state_set().contains(Atspi.StateType.CHECKED)
            log("restoring on future sessions is %s" % ("ticked" if ticked else "unticked"))
        choice = "Cancel" if self.args.deny else "Share"
        if not press(buttons[choice], "Press"):
            log("the %s button did not take the press; trying again" % choice)
            return self.tries * POLL_MS < DIALOG_WAIT_MS
        log("denied" if self.args.deny else "allowed")
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deny", action="store_true")
    parser.add_argument("--no-restore", action="store_true")
    parser.add_argument("--no-answer", action="store_true")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--ready-file")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    robot = Robot(args)
    loop = GLib.MainLoop()
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("ready\n")
    log("watching the portal")

    def give_up():
        if robot.answered == 0 and not args.no_answer:
            log("no consent request within %g s" % args.timeout)
            loop.quit()
            sys.exit(1)
        return False

    GLib.timeout_add(int(args.timeout * 1000), give_up)
    loop.run()


if __name__ == "__main__":
    main()
