#!/usr/bin/python3
"""A stand-in for mutter's remote desktop that refuses, on the session bus it is started on.

    mutter_refuses.py refuse    owns org.gnome.Mutter.RemoteDesktop (Version 1) and
                                org.gnome.Mutter.DisplayConfig (one monitor); CreateSession
                                answers an AccessDenied error
    mutter_refuses.py version0  owns org.gnome.Mutter.RemoteDesktop with Version 0, the one
                                before any remote-desktop session could be used

It prints "ready" once it owns its names and one line per call it was asked ("call
CreateSession"), and serves until it is ended (SIGTERM). Real mutter cannot be made to refuse an
unsandboxed program, hence this fixture.
"""

import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RD_NAME = "org.gnome.Mutter.RemoteDesktop"
RD_PATH = "/org/gnome/Mutter/RemoteDesktop"
DC_NAME = "org.gnome.Mutter.DisplayConfig"
DC_PATH = "/org/gnome/Mutter/DisplayConfig"
PROPS = "org.freedesktop.DBus.Properties"


def said(line):
    print(line, flush=True)


class Refused(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


class RemoteDesktop(dbus.service.Object):
    def __init__(self, bus, version):
        super().__init__(bus, RD_PATH)
        self.version = version

    @dbus.service.method(RD_NAME, in_signature="", out_signature="o")
    def CreateSession(self):
        said("call CreateSession")
        raise Refused("remote desktop sessions are not allowed here")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        said(f"call Get {name}")
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != RD_NAME:
            raise dbus.DBusException("no such interface", name="org.freedesktop.DBus.Error.UnknownInterface")
        return {"Version": dbus.Int32(self.version), "SupportedDeviceTypes": dbus.UInt32(7)}


class DisplayConfig(dbus.service.Object):
    @dbus.service.method(DC_NAME, in_signature="",
                         out_signature="ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}")
    def GetCurrentState(self):
        said("call GetCurrentState")
        connector = ("Meta-0", "MetaProducts Inc.", "MetaMonitor", "0x123456")
        mode = ("1280x720@60", 1280, 720, 60.0, 1.0, dbus.Array([1.0], signature="d"),
                dbus.Dictionary({"is-current": True}, signature="sv"))
        monitor = (connector, dbus.Array([mode], signature="(siiddada{sv})"),
                   dbus.Dictionary({}, signature="sv"))
        logical = (0, 0, 1.0, dbus.UInt32(0), True, dbus.Array([connector], signature="(ssss)"),
                   dbus.Dictionary({}, signature="sv"))
        return (dbus.UInt32(1), dbus.Array([monitor], signature="((ssss)a(siiddada{sv})a{sv})"),
                dbus.Array([logical], signature="(iiduba(ssss)a{sv})"),
                dbus.Dictionary({}, signature="sv"))


def main():
    modes = {"refuse": 1, "version0": 0}
    if len(sys.argv) != 2 or sys.argv[1] not in modes:
        print("usage: mutter_refuses.py refuse|version0", file=sys.stderr)
        return 2
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = [RemoteDesktop(bus, modes[sys.argv[1]]), DisplayConfig(bus, DC_PATH)]
    names = [dbus.service.BusName(n, bus, do_not_queue=True) for n in (RD_NAME, DC_NAME)]
    loop = GLib.MainLoop()
    # Python's own handlers would wait for the loop to hand back control; GLib's run in it.
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, lambda: loop.quit() or False)
    said("ready")
    loop.run()
    del keep, names
    return 0


if __name__ == "__main__":
    sys.exit(main())
