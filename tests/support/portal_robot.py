#!/usr/bin/python3
"""Answers the desktop's own consent dialog on the headless GNOME test desktop.

    portal_robot.py [--deny] [--view-only] [--no-answer] [--timeout S] [--node-file PATH]
                    [--close-on-usr1]

The robot drives mutter's own remote-desktop interface (org.gnome.Mutter.RemoteDesktop), which
mutter offers to unsandboxed programs on the session bus without asking: it watches the bus for
the portal asking its GNOME backend to start a remote-desktop or screen-cast session, waits for
the dialog and then answers it like a person would: the "Allow remote interaction" switch (unless
--view-only), then "Share" (or "Cancel" with --deny), again every few seconds until the portal
answers. Where the dialog's accessible tree names its controls (GNOME 48's dialog: a check box
"Allow Remote Interaction" with a "toggle" action, buttons "Share" and "Cancel" with "click"),
they are worked through their actions, wherever the dialog sits; elsewhere (GNOME 43, whose
dialog is not on the accessibility bus here) the pointer clicks the places they have on GNOME
43's dialog. The switch is worked only while the tree says it is off, so that a retry never
turns it off again; when the tree cannot be read, only the first round clicks it. It answers
every such request until it is terminated, and exits 1 when none came within --timeout
seconds.

--no-answer leaves the dialog up: it only logs "the portal asks for consent" and, when the
portal withdraws its question from the GNOME backend, "the portal withdrew its question".

--node-file writes the PipeWire node of the robot's own picture of the screen to PATH (for
looking at the desktop while writing tests).

--close-on-usr1 makes SIGUSR1 end the last session it allowed from outside the program that
asked for it: it asks the portal's GNOME backend to close its side of the session, which stops
mutter's remote-desktop session and removes its pictures' PipeWire node. The portal itself is
not told, so the program sees the pictures go, not the portal's Closed signal. It logs
"closed <session>" (or why it could not) on stderr.
"""

import argparse
import signal
import sys
import time

import dbus
import dbus.mainloop.glib
import gi
from gi.repository import GLib

try:
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
except (ImportError, ValueError):
    Atspi = None

MUTTER_RD = "org.gnome.Mutter.RemoteDesktop"
MUTTER_SC = "org.gnome.Mutter.ScreenCast"

# Where GNOME 43's dialog has its controls on a 1280x720 virtual monitor (the dialog is centred,
# so the places move with the monitor's size; see place()).
SWITCH = (190, 72)  # the "Allow remote interaction" switch, from the dialog's centre
SHARE = (212, -128)
CANCEL = (-210, -128)

# Linux button code of the left button.
BTN_LEFT = 0x110

# How many accessible objects a search of the desktop's tree looks at, at most.
TREE_LIMIT = 20000


def log(text):
    print("portal_robot: " + text, file=sys.stderr, flush=True)


class Robot:
    def __init__(self, args):
        self.args = args
        self.bus = dbus.SessionBus()
        rd = self.bus.get_object(MUTTER_RD, "/org/gnome/Mutter/RemoteDesktop")
        path = dbus.Interface(rd, MUTTER_RD).CreateSession()
        self.session_obj = self.bus.get_object(MUTTER_RD, path)
        self.session = dbus.Interface(self.session_obj, MUTTER_RD + ".Session")
        session_id = self.session_obj.Get(MUTTER_RD + ".Session", "SessionId",
                                          dbus_interface="org.freedesktop.DBus.Properties")
        sc = self.bus.get_object(MUTTER_SC, "/org/gnome/Mutter/ScreenCast")
        sc_path = dbus.Interface(sc, MUTTER_SC).CreateSession(
            {"remote-desktop-session-id": session_id})
        sc_session = dbus.Interface(self.bus.get_object(MUTTER_SC, sc_path), MUTTER_SC + ".Session")
        self.stream_path = sc_session.RecordMonitor("", {})
        stream = self.bus.get_object(MUTTER_SC, self.stream_path)
        self.node = None
        self.size = None
        stream.connect_to_signal("PipeWireStreamAdded", self.on_stream,
                                 dbus_interface=MUTTER_SC + ".Stream")
        self.session.Start()
        self.pending = []
        self.answered = 0
        self.bus.add_match_string(
            "eavesdrop=true,type='method_call',member='Start',"
            "interface='org.freedesktop.impl.portal.RemoteDesktop'")
        self.bus.add_match_string(
            "eavesdrop=true,type='method_call',member='Start',"
            "interface='org.freedesktop.impl.portal.ScreenCast'")
        # The portal's answer to its caller ends a round of clicks.
        self.bus.add_match_string(
            "eavesdrop=true,type='signal',interface='org.freedesktop.portal.Request',"
            "member='Response'")
        # The sessions the portal asks its GNOME backend for, to close them from outside.
        self.bus.add_match_string(
            "eavesdrop=true,type='method_call',member='CreateSession',"
            "interface='org.freedesktop.impl.portal.RemoteDesktop'")
        self.bus.add_match_string(
            "eavesdrop=true,type='method_call',member='CreateSession',"
            "interface='org.freedesktop.impl.portal.ScreenCast'")
        # The portal withdrawing a question it put to the backend.
        self.bus.add_match_string(
            "eavesdrop=true,type='method_call',member='Close',"
            "interface='org.freedesktop.impl.portal.Request'")
        self.bus.add_message_filter(self.on_message)
        self.waiting = False
        self.sessions = []

    def on_stream(self, node):
        self.node = int(node)
        stream = self.bus.get_object(MUTTER_SC, self.stream_path)
        params = stream.Get(MUTTER_SC + ".Stream", "Parameters",
                            dbus_interface="org.freedesktop.DBus.Properties")
        self.size = tuple(int(v) for v in params.get("size", (1280, 720)))
        log("watching the screen (PipeWire node %d, %dx%d)" % (self.node, *self.size))
        if self.args.node_file:
            with open(self.args.node_file, "w") as f:
                f.write("%d\n" % self.node)

    def on_message(self, bus, message):
        if message.get_member() == "CreateSession" and message.get_interface() in (
                "org.freedesktop.impl.portal.RemoteDesktop",
                "org.freedesktop.impl.portal.ScreenCast"):
            args = message.get_args_list()
            if len(args) >= 2:
                self.sessions.append((str(message.get_destination()), str(args[1])))
            return
        if message.get_member() == "Start" and message.get_interface() in (
                "org.freedesktop.impl.portal.RemoteDesktop",
                "org.freedesktop.impl.portal.ScreenCast"):
            remote = message.get_interface().endswith("RemoteDesktop")
            log("the portal asks for consent (%s)" % ("remote desktop" if remote else "screen cast"))
            if self.args.no_answer:
                return
            self.waiting = True
            self.rounds = 0
            # The dialog needs a moment to be drawn and to take input.
            GLib.timeout_add(1500, self.answer, remote)
        elif (message.get_member() == "Close"
              and message.get_interface() == "org.freedesktop.impl.portal.Request"):
            log("the portal withdrew its question")
        elif message.get_member() == "Response" and self.waiting:
            self.waiting = False
            self.answered += 1
            log("the portal answered")


    def close_last(self):
        if not self.sessions:
            log("no session to close")
        else:
            self.close_session(self.sessions[-1])
        return True

    def close_session(self, session):
        backend, handle = session
        try:
            obj = self.bus.get_object(backend, handle)
            dbus.Interface(obj, "org.freedesktop.impl.portal.Session").Close()
            log("closed %s" % handle)
        except dbus.DBusException as e:
            log("could not close %s: %s" % (handle, e.get_dbus_message()))
        return False

    def place(self, offset):
        w, h = self.size or (1280, 720)
        return (w / 2 + offset[0], h / 2 + offset[1])

    def click(self, offset):
        x, y = self.place(offset)
        self.session.NotifyPointerMotionAbsolute(self.stream_path, x, y)
        time.sleep(0.15)
        self.session.NotifyPointerButton(BTN_LEFT, True)
        time.sleep(0.05)
        self.session.NotifyPointerButton(BTN_LEFT, False)
        time.sleep(0.3)

    def controls(self):
        """The dialog's controls from the desktop's accessible tree: a dict with "share",
        "cancel" (buttons with a "click" action) and "switch" (the remote-interaction switch
        with an action), each present only when found; empty when the tree cannot be read."""
        if Atspi is None:
            return {}
        found = {}
        try:
            desktop = Atspi.get_desktop(0)
            stack = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
            seen = 0
            while stack and seen < TREE_LIMIT:
                node = stack.pop()
                seen += 1
                if node is None:
                    continue
                name = (node.get_name() or "").lower()
                role = node.get_role()
                actions = self.actions(node)
                if role == Atspi.Role.PUSH_BUTTON and "click" in actions:
                    if name == "share":
                        found["share"] = node
                    elif name == "cancel":
                        found["cancel"] = node
                elif (role in (Atspi.Role.CHECK_BOX, Atspi.Role.TOGGLE_BUTTON)
                      and "remote interaction" in name and actions):
                    found["switch"] = node
                stack.extend(node.get_child_at_index(i) for i in range(node.get_child_count()))
        except GLib.Error as e:
            log("the accessible tree cannot be read: %s" % e.message)
            return {}
        return found

    @staticmethod
    def actions(node):
        try:
            if node.get_action_iface() is None:
                return []
            # Through the interface's own functions: the object's get_name is its accessible
            # name.
            count = Atspi.Action.get_n_actions(node)
            return [Atspi.Action.get_action_name(node, i) for i in range(count)]
        except GLib.Error:
            return []

    @staticmethod
    def act(node, preferred):
        """Runs the node's action named `preferred`, else its first one."""
        names = Robot.actions(node)
        index = names.index(preferred) if preferred in names else 0
        Atspi.Action.do_action(node, index)
        time.sleep(0.3)

    @staticmethod
    def checked(node):
        states = node.get_state_set()
        return states.contains(Atspi.StateType.CHECKED) or states.contains(Atspi.StateType.PRESSED)

    def answer_through_tree(self, remote, found):
        """Answers with the dialog's own controls; False when the ones needed are not there."""
        if self.args.deny:
            if "cancel" not in found:
                return False
            self.act(found["cancel"], "click")
            log("denied")
            return True
        if "share" not in found or (remote and not self.args.view_only and "switch" not in found):
            return False
        if remote and not self.args.view_only:
            switch = found["switch"]
            if self.checked(switch):
                log("remote interaction is on")
            else:
                self.act(switch, "toggle")
                log("remote interaction switched %s" % ("on" if self.checked(switch) else "(not yet on)"))
        self.act(found["share"], "click")
        log("allowed")
        return True

    def switch_state(self):
        """The "Allow remote interaction" switch as the desktop's accessible tree tells it: True
        when on, False when off, None when it cannot be told (no tree, no such switch)."""
        if Atspi is None:
            return None
        try:
            desktop = Atspi.get_desktop(0)
            found = []
            stack = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
            seen = 0
            while stack and seen < TREE_LIMIT:
                node = stack.pop()
                seen += 1
                if node is None:
                    continue
                if node.get_role() == Atspi.Role.TOGGLE_BUTTON:
                    found.append(node)
                stack.extend(node.get_child_at_index(i) for i in range(node.get_child_count()))
        except GLib.Error as e:
            log("the accessible tree cannot be read: %s" % e.message)
            return None
        named = [n for n in found if "remote interaction" in (n.get_name() or "").lower()]
        candidates = named or found
        if len(candidates) != 1:
            log("%d switches in the accessible tree; the switch's state is not known" % len(candidates))
            return None
        states = candidates[0].get_state_set()
        return states.contains(Atspi.StateType.CHECKED) or states.contains(Atspi.StateType.PRESSED)

    def turn_switch_on(self):
        """Clicks the switch unless it is on already. Without a readable state only the first
        round clicks: clicking again would turn off a switch that the first click turned on."""
        on = self.switch_state()
        if on is None:
            if self.rounds == 1:
                self.click(SWITCH)
            return
        if on:
            log("remote interaction is on")
            return
        self.click(SWITCH)
        log("remote interaction switched %s" % ("on" if self.switch_state() else "(not yet on)"))

    def answer(self, remote):
        if not self.waiting:
            return False
        # On a busy machine the dialog may not take the first clicks: a new round follows when
        # the portal has not answered after a few seconds.
        self.rounds += 1
        if self.rounds > 5:
            log("the dialog did not take the clicks")
            return False
        if self.answer_through_tree(remote, self.controls()):
            pass
        elif self.args.deny:
            self.click(CANCEL)
            log("denied")
        else:
            if remote and not self.args.view_only:
                self.turn_switch_on()
            self.click(SHARE)
            log("allowed")
        GLib.timeout_add(4000, self.answer, remote)
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deny", action="store_true")
    parser.add_argument("--view-only", action="store_true")
    parser.add_argument("--no-answer", action="store_true")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--node-file")
    parser.add_argument("--close-on-usr1", action="store_true")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    robot = Robot(args)
    loop = GLib.MainLoop()
    if args.close_on_usr1:
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, robot.close_last)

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
