#!/usr/bin/env python3
# The GTK twin of the test prompt: a dialog with the caption, message and
# buttons given on the command line (and, with --password, a password field).
# Pressing a button prints "pressed <label>" and ends the program.
import argparse
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--caption", default="")
parser.add_argument("--message", default="")
parser.add_argument("--buttons", default="")
parser.add_argument("--password", action="store_true")
args = parser.parse_args()

GLib.set_prgname("bexil-test-prompt")
dialog = Gtk.Dialog(title=args.caption)
dialog.get_content_area().add(Gtk.Label(label=args.message))
if args.password:
    field = Gtk.Entry()
    field.set_visibility(False)
    dialog.get_content_area().add(field)
labels = [label for label in args.buttons.split(",") if label]
for index, label in enumerate(labels):
    dialog.add_button(label, index + 1)


def answered(_, response):
    if 1 <= response <= len(labels):
        print("pressed " + labels[response - 1], flush=True)
    Gtk.main_quit()


dialog.connect("response", answered)
dialog.show_all()
print("shown", flush=True)
Gtk.main()
sys.exit(0)
