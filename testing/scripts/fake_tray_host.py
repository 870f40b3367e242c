#!/usr/bin/env python3
"""A StatusNotifier tray host of the tests' own, on the session bus of the environment.

It owns org.kde.StatusNotifierWatcher at /StatusNotifierWatcher, says a host is registered
(IsStatusNotifierHostRegistered true, the StatusNotifierHostRegistered signal) and prints "ready".
An item that registers is printed as "item BUS PATH", its picture as "icon THEME_PATH NAME" and its
title as "title TEXT", again at each of its NewTitle signals.

Requests on standard input, one a line, answered on standard output:
  title          "title TEXT": the item's Title property
  menu           "menu JSON": the item's menu (com.canonical.dbusmenu.GetLayout) as a list, a
                 separator "-", an item its label, prefixed "(disabled) ", "(hidden) " or
                 "(shortcut) " where the layout says so
  click LABEL    sends the menu item of that label the "clicked" event; "clicked LABEL"
  secondary      calls the item's SecondaryActivate; "secondary"
The end of standard input ends it.

With --xembed it is an XEmbed tray instead: it owns the X selection _NET_SYSTEM_TRAY_S{screen} of
the display in $DISPLAY (through libX11, not the bus), prints "owner", and lets go of it by closing
its display at the end of standard input.
"""

import ctypes
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

# The session bus, in the StatusNotifier mode only.
bus = None

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"



def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def own_tray_selection():
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    display = x.XOpenDisplay(None)
    if not display:
        say("error no display")
        return 1
    x.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XRootWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 4 + [ctypes.c_uint] + [ctypes.c_ulong] * 2
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XGetSelectionOwner.restype = ctypes.c_ulong
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    screen = x.XDefaultScreen(display)
    window = x.XCreateSimpleWindow(display, x.XRootWindow(display, screen), 0, 0, 1, 1, 0, 0, 0)
    selection = x.XInternAtom(display, b"_NET_SYSTEM_TRAY_S%d" % screen, 0)
    x.XSetSelectionOwner(display, selection, window, 0)
    if x.XGetSelectionOwner(display, selection) != window:
        say("error the selection is another's")
        return 1
    x.XFlush(display)
    say("owner")
    sys.stdin.read()
    x.XCloseDisplay(display)
    return 0


class Watcher(dbus.service.Object):
    def __init__(self):
        self.item = None  # (bus name, object path)
        self.items = []
        dbus.service.Object.__init__(self, bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its object path (as the Ayatana library does) or its bus name.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.item = (name, path)
        self.items.append(f"{name}{path}")
        self.StatusNotifierItemRegistered(f"{name}{path}")
        bus.add_signal_receiver(lambda *args: self.print_title(), signal_name="NewTitle", dbus_interface=ITEM,
                                bus_name=name, path=path)
        GLib.idle_add(self.announce)

    def announce(self):
        name, path = self.item
        say(f"item {name} {path}")
        props = self.properties()
        say(f"icon {props.get('IconThemePath', '')} {props.get('IconName', '')}")
        self.print_title()
        return False

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def watcher_properties(self):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.watcher_properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.watcher_properties()

    def item_object(self):
        name, path = self.item
        return bus.get_object(name, path, introspect=False)

    def properties(self):
        return self.item_object().GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)

    def print_title(self):
        if self.item is None:
            say("title")
            return
        say(f"title {self.item_object().Get(ITEM, 'Title', dbus_interface=dbus.PROPERTIES_IFACE)}")

    def menu(self):
        name, _ = self.item
        return bus.get_object(name, self.properties()["Menu"], introspect=False)

    def entries(self):
        _, (_, _, children) = self.menu().GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        return [(int(child[0]), dict(child[1])) for child in children]

    def print_menu(self):
        listed = []
        for _, props in self.entries():
            if props.get("type") == "separator":
                text = "-"
            else:
                text = str(props.get("label", ""))
            if not props.get("enabled", True):
                text = "(disabled) " + text
            if not props.get("visible", True):
                text = "(hidden) " + text
            if "shortcut" in props:
                text = "(shortcut) " + text
            listed.append(text)
        say("menu " + json.dumps(listed))

    def click(self, label):
        for ident, props in self.entries():
            if props.get("label") == label:
                # Not waited for: the item may end its program before it answers.
                self.menu().Event(dbus.Int32(ident), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                                  dbus_interface=MENU, ignore_reply=True)
                say(f"clicked {label}")
                return
        say(f"no item {label}")

    def secondary(self):
        self.item_object().SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM, ignore_reply=True)
        say("secondary")


def main():
    global bus
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher()
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    watcher.StatusNotifierHostRegistered()
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        verb, _, rest = line.rstrip("\n").partition(" ")
        try:
            if verb == "title":
                watcher.print_title()
            elif verb == "menu":
                watcher.print_menu()
            elif verb == "click":
                watcher.click(rest)
            elif verb == "secondary":
                watcher.secondary()
        except dbus.DBusException as error:
            say(f"error {error.get_dbus_message()}")
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    say("ready")
    loop.run()
    del name


if __name__ == "__main__":
    sys.exit(own_tray_selection() if "--xembed" in sys.argv else main())
