#!/usr/bin/python3
"""A StatusNotifierWatcher on the session bus, as a desktop's tray host runs one, driven over
loopback HTTP by the desktop app's system tests.

It takes the watcher's well-known name, records every item that registers, and answers:
  GET  /item                the last registered item as JSON: its service, Id, ToolTip title,
                            IconPixmap (width, height, ARGB bytes in hex) and dbusmenu layout
  POST /click?label=TEXT    sends the menu item of that label a "clicked" event
  POST /activate            sends the item Activate(0, 0), as a left click on the icon does
The port it listens on is written to the file given with --port-file. Runs with Debian's
python3-dbus and python3-gi (/usr/bin/python3)."""
import argparse
import json
import os
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.items = []
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            path, service = service, sender
        self.items.append((str(service), path))
        self.StatusNotifierItemRegistered(f"{service}{path}")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([s for s, _ in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    # What the HTTP side asks, run on the main loop.
    def item(self):
        if not self.items:
            return {"registered": False}
        service, path = self.items[-1]
        obj = self.bus.get_object(service, path)
        props = dbus.Interface(obj, dbus.PROPERTIES_IFACE)
        every = props.GetAll(ITEM)
        tooltip = every["ToolTip"]
        pixmaps = [
            {"width": int(w), "height": int(h), "argb": bytes(bytearray(data)).hex()}
            for w, h, data in every["IconPixmap"]
        ]
        menu_obj = self.bus.get_object(service, str(every["Menu"]))
        _, layout = dbus.Interface(menu_obj, MENU).GetLayout(0, -1, dbus.Array([], signature="s"))
        return {
            "registered": True,
            "service": service,
            "id": str(every["Id"]),
            "title": str(every["Title"]),
            "tooltip": str(tooltip[2]),
            "item_is_menu": bool(every["ItemIsMenu"]),
            "pixmaps": pixmaps,
            "menu": node_json(layout)["children"],
        }

    def menu_and_path(self):
        service, path = self.items[-1]
        obj = self.bus.get_object(service, path)
        menu_path = dbus.Interface(obj, dbus.PROPERTIES_IFACE).Get(ITEM, "Menu")
        return obj, self.bus.get_object(service, str(menu_path))

    def click(self, label):
        _, menu_obj = self.menu_and_path()
        menu = dbus.Interface(menu_obj, MENU)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        number = find_label(node_json(layout), label)
        if number is None:
            return False
        menu.Event(dbus.Int32(number), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        return True

    def activate(self):
        obj, _ = self.menu_and_path()
        dbus.Interface(obj, ITEM).Activate(dbus.Int32(0), dbus.Int32(0))
        return True


def node_json(node):
    number, props, children = node
    out = {"number": int(number)}
    for key, value in props.items():
        if isinstance(value, dbus.Boolean):
            out[str(key)] = bool(value)
        elif isinstance(value, (dbus.Int32, dbus.UInt32)):
            out[str(key)] = int(value)
        else:
            out[str(key)] = str(value)
    out["children"] = [node_json(c) for c in children]
    return out


def find_label(node, label):
    if node.get("label") == label:
        return node["number"]
    for child in node["children"]:
        found = find_label(child, label)
        if found is not None:
            return found
    return None


def on_loop(work):
    """Runs work on the main loop and gives its result (or the error's text)."""
    done = threading.Event()
    result = {}

    def run():
        try:
            result["value"] = work()
        except Exception as e:  # the test reads the text
            result["error"] = str(e)
        done.set()
        return False

    GLib.idle_add(run)
    done.wait(30)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    watcher = Watcher(dbus.SessionBus())

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def answer(self, result):
            status = 200 if "error" not in result else 500
            body = json.dumps(result.get("value", {"error": result.get("error")})).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/item":
                self.answer(on_loop(watcher.item))
            else:
                self.answer({"error": "no such route"})

        def do_POST(self):
            url = urllib.parse.urlparse(self.path)
            query = urllib.parse.parse_qs(url.query)
            if url.path == "/click":
                label = query.get("label", [""])[0]
                self.answer(on_loop(lambda: watcher.click(label)))
            elif url.path == "/activate":
                self.answer(on_loop(watcher.activate))
            else:
                self.answer({"error": "no such route"})

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    part = args.port_file + ".part"
    with open(part, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(part, args.port_file)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
