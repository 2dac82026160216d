#!/usr/bin/python3
"""Stands in for GDM on the private system bus of the headless test desktop with gnome-shell.

    display_manager_standin.py

The shell turns its lock screen on only where the display manager answers its version on the
system bus (org.gnome.DisplayManager, /org/gnome/DisplayManager/Manager, property Version); there
is no display manager here. It answers that, takes RegisterSession and nothing else. Prints
"ready" once it owns the name; ends on SIGTERM.
"""

import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = 'org.gnome.DisplayManager'
MANAGER = 'org.gnome.DisplayManager.Manager'
# GDM of Debian 12.
VERSION = '43.0'


class Manager(dbus.service.Object):
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        if interface != MANAGER or name != 'Version':
            raise dbus.exceptions.DBusException(f'no property {interface}.{name}',
                                                name='org.freedesktop.DBus.Error.InvalidArgs')
        return dbus.String(VERSION, variant_level=1)

    @dbus.service.method(MANAGER, in_signature='a{sv}', out_signature='')
    def RegisterSession(self, details):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print(f'display_manager_standin.py: {NAME} is owned already', file=sys.stderr)
        return 1
    Manager(bus, '/org/gnome/DisplayManager/Manager')
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print('ready', flush=True)
    loop.run()
    return 0


if __name__ == '__main__':
    sys.exit(main())
