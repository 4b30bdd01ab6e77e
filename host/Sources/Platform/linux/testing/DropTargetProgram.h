#pragma once
// A program for the drop tests on Wayland desktops: a GTK window, maximized,
// titled "drop target", with the app id given and, as a file manager does,
// publishing on the session bus (org.freedesktop.FileManager1) that its
// window shows `folder`. Run as
//   /usr/bin/python3 -c kDropTargetProgram <app id> <folder>
// with GDK_BACKEND=wayland. GTK 3 gives the compositor its program name as
// the app id, so that name is set to the app id too.

namespace tolvane::platform::testing {

inline constexpr const char* kDropTargetProgram = R"(
import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gio, GLib
app_id, folder = sys.argv[1], sys.argv[2]
GLib.set_prgname(app_id)
app = Gtk.Application(application_id=app_id)
XML = """<node><interface name="org.freedesktop.FileManager1">
<property name="OpenWindowsWithLocations" type="a{sas}" access="read"/></interface></node>"""
def activate(app):
    win = Gtk.ApplicationWindow(application=app, title='drop target')
    win.set_default_size(400, 300)
    win.maximize()
    win.show_all()
    def publish(connection, name):
        path = '/%s/window/%d' % (app_id.replace('.', '/'), win.get_id())
        def get(c, sender, obj, iface, prop):
            return GLib.Variant('a{sas}', {path: [Gio.File.new_for_path(folder).get_uri()]})
        connection.register_object('/org/freedesktop/FileManager1', Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0],
                                   None, get, None)
    Gio.bus_own_name(Gio.BusType.SESSION, 'org.freedesktop.FileManager1', 0, publish, None, None)
app.connect('activate', activate)
app.run([])
)";

}  // namespace tolvane::platform::testing
