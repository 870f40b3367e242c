#!/usr/bin/env python3
"""A Secret Service of the tests' own on the session bus of the environment, with no keyring yet
and a person who never answers its prompt.

It owns org.freedesktop.secrets and prints "ready". It holds no item and no collection: a search
finds nothing, the "default" alias names none, and a store into it is told there is no such
collection, so a client asks for a new keyring. That request gets a prompt, as a first start on a
fresh account does ("Choose password for new keyring"); calling the prompt prints "prompt" and it
is never answered. Dismissing it prints "dismissed" and completes it as dismissed, as a real
prompt does. Every other call is printed as "call NAME". The end of standard input ends it.
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
PROMPT = "org.freedesktop.Secret.Prompt"
ROOT = "/org/freedesktop/secrets"

bus = None


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Prompt(dbus.service.Object):
    def __init__(self, path):
        dbus.service.Object.__init__(self, bus, path)

    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, window_id):
        say("prompt")

    @dbus.service.method(PROMPT, in_signature="", out_signature="")
    def Dismiss(self):
        say("dismissed")
        # A new keyring's prompt completes with the collection's path, "/" for none.
        self.Completed(True, dbus.ObjectPath("/", variant_level=1))

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


class DefaultAlias(dbus.service.Object):
    """The "default" alias, which names no collection yet."""

    def __init__(self):
        dbus.service.Object.__init__(self, bus, ROOT + "/aliases/default")

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        say("call CreateItem")
        raise dbus.exceptions.DBusException("no such collection", name="org.freedesktop.Secret.Error.NoSuchObject")


class Service(dbus.service.Object):
    def __init__(self):
        dbus.service.Object.__init__(self, bus, ROOT)
        self.prompts = []

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, argument):
        say("call OpenSession " + algorithm)
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("only plain", name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(ROOT + "/session/1")

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        say("call CreateCollection " + alias)
        path = f"{ROOT}/prompt/{len(self.prompts) + 1}"
        self.prompts.append(Prompt(path))
        return dbus.ObjectPath("/"), dbus.ObjectPath(path)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        say("call SearchItems")
        return dbus.Array([], signature="o"), dbus.Array([], signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        say("call Unlock")
        return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        say("call ReadAlias " + name)
        return dbus.ObjectPath("/")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Collections": dbus.Array([], signature="o")}


def main():
    global bus
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = [Service(), DefaultAlias()]
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        if not sys.stdin.readline():
            loop.quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    say("ready")
    loop.run()
    del keep, name
    return 0


if __name__ == "__main__":
    sys.exit(main())
