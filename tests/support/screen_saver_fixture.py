#!/usr/bin/python3
"""Stands in for GNOME's screen saver on the test desktop's session bus, where plain mutter has
no lock screen: owns org.gnome.ScreenSaver and answers as gnome-shell does.

    screen_saver_fixture.py [--locked] [--bad-reply]

Methods (org.gnome.ScreenSaver at /org/gnome/ScreenSaver): GetActive() -> b, SetActive(b),
Lock(); each change of the state emits ActiveChanged(b), as the shell does. The test's own:
EmitWrongSignal() emits ActiveChanged with a string instead of a boolean.

--locked     starts locked
--bad-reply  GetActive answers a string instead of a boolean

Prints "ready" once it owns the name, "active" or "inactive" on each change; ends on SIGTERM.
"""

import argparse
import signal
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = 'org.gnome.ScreenSaver'
PATH = '/org/gnome/ScreenSaver'


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus, locked, bad_reply):
        super().__init__(bus, PATH)
        self._bus = bus
        self._active = locked
        self._bad_reply = bad_reply

    # The reply's type follows the value's.
    @dbus.service.method(NAME, in_signature='')
    def GetActive(self):
        if self._bad_reply:
            return dbus.String('yes')
        return dbus.Boolean(self._active)

    @dbus.service.method(NAME, in_signature='b', out_signature='')
    def SetActive(self, active):
        self._set(bool(active))

    @dbus.service.method(NAME, in_signature='', out_signature='')
    def Lock(self):
        self._set(True)

    @dbus.service.method(NAME, in_signature='', out_signature='')
    def EmitWrongSignal(self):
        message = dbus.lowlevel.SignalMessage(PATH, NAME, 'ActiveChanged')
        message.append('yes', signature='s')
        self._bus.send_message(message)

    @dbus.service.signal(NAME, signature='b')
    def ActiveChanged(self, active):
        pass

    def _set(self, active):
        if active == self._active:
            return
        self._active = active
        print('active' if active else 'inactive', flush=True)
        self.ActiveChanged(active)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--locked', action='store_true')
    parser.add_argument('--bad-reply', action='store_true')
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print(f'screen_saver_fixture.py: {NAME} is owned already', file=sys.stderr)
        return 1
    ScreenSaver(bus, args.locked, args.bad_reply)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print('ready', flush=True)
    loop.run()
    return 0


if __name__ == '__main__':
    sys.exit(main())
