"""A GTK 3 window with the focus whose GtkTextView takes what the keyboard types; its buffer
is written whole to the file named on the command line at every change. Prints "ready" once
the window has the keyboard focus; runs until stdin closes."""

import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

out = sys.argv[1]
window = Gtk.Window(title="Quorvel test text view")
window.set_default_size(400, 300)
view = Gtk.TextView()
# Scrolled, as an editor's view is: a long text must not grow the window past what X allows.
scrolled = Gtk.ScrolledWindow()
scrolled.add(view)
window.add(scrolled)
buffer = view.get_buffer()


def changed(b):
    text = b.get_text(b.get_start_iter(), b.get_end_iter(), True)
    with open(out + ".new", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(out + ".new", out)


def focused(*_):
    # Once: later focus changes (none are expected) say nothing.
    if not getattr(focused, "said", False):
        focused.said = True
        print("ready", flush=True)
    return False


buffer.connect("changed", changed)
window.connect("focus-in-event", focused)
# Without a window manager (a bare X server) the window takes the focus itself once it is
# mapped; a Wayland compositor gives a new window the focus, and a client's own request for it
# there is an activation the compositor may refuse, asked again at every map.
if os.environ.get("GDK_BACKEND") != "wayland":
    window.connect("map-event", lambda *_: window.present() or False)
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP,
                  lambda fd, cond: Gtk.main_quit() if not os.read(fd, 1) else True)
window.show_all()
view.grab_focus()
Gtk.main()
