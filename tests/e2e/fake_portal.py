#!/usr/bin/python3
"""A stand-in for the desktop portal on a private session bus: ScreenCast and
RemoteDesktop with their Request/Response dance, logging every call as one
line (method and arguments) to the file given. Start answers with the
response code in $FAKE_PORTAL_START (0 granted, 1 cancelled, 2 refused);
FAKE_PORTAL_NO_RD=1 hides RemoteDesktop's properties, as a desktop without
it would.
Only for tests: it grants everything else and its PipeWire descriptor is
/dev/null."""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
LOG = open(sys.argv[1], "a", buffering=1)
START_CODE = int(os.environ.get("FAKE_PORTAL_START", "0"))
NO_RD = os.environ.get("FAKE_PORTAL_NO_RD") == "1"
PATH = "/org/freedesktop/portal/desktop"
SC = "org.freedesktop.portal.ScreenCast"
RD = "org.freedesktop.portal.RemoteDesktop"
NODE = 77


def plain(v):
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in sorted(v.items())}
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, (dbus.Double,)):
        return float(v)
    if isinstance(v, (int,)):
        return int(v)
    return v


def log(name, *args):
    LOG.write(name + " " + " ".join(repr(plain(a)) for a in args) + "\n")


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        log("Session.Close")


class RemoteDesktopHalf(dbus.service.Object):
    """RemoteDesktop's CreateSession and Start, which share their names with
    ScreenCast's: dbus-python looks methods up by interface along the class
    hierarchy, so they live in a base class."""

    @dbus.service.method(RD, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        return self.create(RD, options, sender)

    @dbus.service.method(RD, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender):
        return self.start(RD, options, sender, True)


class Portal(RemoteDesktopHalf):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.objects = []

    def answer(self, sender, options, code, results):
        token = str(options.get("handle_token", "t"))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (
            sender[1:].replace(".", "_"), token)
        req = Request(self.bus, path)
        self.objects.append(req)
        GLib.timeout_add(20, lambda: (req.Response(dbus.UInt32(code), results), False)[1])
        return dbus.ObjectPath(path)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        values = {(SC, "version"): dbus.UInt32(4), (SC, "AvailableCursorModes"): dbus.UInt32(3),
                  (RD, "version"): dbus.UInt32(2), (RD, "AvailableDeviceTypes"): dbus.UInt32(7)}
        if (iface, name) not in values or (NO_RD and iface == RD):
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return values[(iface, name)]

    def create(self, iface, options, sender):
        log(iface.split(".")[-1] + ".CreateSession", options)
        spath = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), options["session_handle_token"])
        self.objects.append(Session(self.bus, spath))
        return self.answer(sender, options, 0, {"session_handle": dbus.String(spath)})

    @dbus.service.method(SC, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        return self.create(SC, options, sender)

    @dbus.service.method(SC, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender):
        log("ScreenCast.SelectSources", options)
        return self.answer(sender, options, 0, {})

    def start(self, iface, options, sender, devices):
        log(iface.split(".")[-1] + ".Start")
        results = {"streams": dbus.Array([dbus.Struct((dbus.UInt32(NODE), {
            "size": dbus.Struct((dbus.Int32(640), dbus.Int32(360)), signature="ii")}),
            signature="ua{sv}")], signature="(ua{sv})"),
            "restore_token": dbus.String("fresh-token")}
        if devices:
            results["devices"] = dbus.UInt32(3)
        return self.answer(sender, options, START_CODE, results)

    @dbus.service.method(SC, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender):
        return self.start(SC, options, sender, False)

    @dbus.service.method(SC, in_signature="oa{sv}", out_signature="h")
    def OpenPipeWireRemote(self, session, options):
        log("ScreenCast.OpenPipeWireRemote")
        return dbus.types.UnixFd(os.open("/dev/null", os.O_RDWR))

    @dbus.service.method(RD, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender):
        log("RemoteDesktop.SelectDevices", options)
        return self.answer(sender, options, 0, {})

    @dbus.service.method(RD, in_signature="oa{sv}dd")
    def NotifyPointerMotion(self, session, options, dx, dy):
        log("NotifyPointerMotion", dx, dy)

    @dbus.service.method(RD, in_signature="oa{sv}udd")
    def NotifyPointerMotionAbsolute(self, session, options, stream, x, y):
        log("NotifyPointerMotionAbsolute", stream, x, y)

    @dbus.service.method(RD, in_signature="oa{sv}iu")
    def NotifyPointerButton(self, session, options, button, state):
        log("NotifyPointerButton", button, state)

    @dbus.service.method(RD, in_signature="oa{sv}iu")
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        log("NotifyKeyboardKeysym", keysym, state)


bus = dbus.SessionBus()
portal = Portal(bus)
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
print("ready", flush=True)
GLib.MainLoop().run()
