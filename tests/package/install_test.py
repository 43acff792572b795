#!/usr/bin/python3
"""Installs the Debian package on this machine, starts the installed program on a private
display and session bus, checks it serves and shows its tray icon, chooses "Exit", removes the
package and checks nothing of it is left under /usr. Needs root and Debian's python3-gi.

    tests/package/install_test.py build/package/wrenlet-popup_<version>_<arch>.deb
"""
import os
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from desktop import Display, SessionBus, session_env, spawn, wait_for  # noqa: E402
from tray_watcher import Watcher  # noqa: E402

DEB = os.path.abspath(sys.argv[1])


def apt(*args):
    subprocess.run(["apt-get", *args], check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                   stdout=subprocess.DEVNULL)


def leftovers():
    found = subprocess.run(["find", "/usr", "-name", "*wrenlet*"], capture_output=True, text=True).stdout
    return [line for line in found.splitlines() if line]


def healthy():
    try:
        with urllib.request.urlopen("http://127.0.0.1:5000/health", timeout=1) as response:
            return response.status == 200
    except OSError:
        return False


def main():
    # What carries the name before the package comes (the build's own sources) is not its to remove.
    already_there = set(leftovers())
    apt("install", "-y", "-q", DEB)
    assert os.path.islink("/usr/bin/wrenlet-popup")
    for path in ("/usr/share/applications/wrenlet-popup.desktop",
                 "/usr/share/icons/hicolor/48x48/apps/wrenlet-popup.png",
                 "/usr/lib/wrenlet-popup/assets/status_ok.png"):
        assert os.path.exists(path), path

    display, bus = Display(), SessionBus()
    watcher = Watcher(bus.address)
    env = session_env(display, bus.address)
    app = spawn(["/usr/bin/wrenlet-popup"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(healthy, 10), "/health did not answer"
        item = watcher.wait_for_item(10)
        assert item, "the tray icon never registered"
        properties = watcher.properties(item)
        assert properties["Title"] == "Wrenlet Popup"
        assert os.path.exists(os.path.join(properties["IconThemePath"], properties["IconName"] + ".png"))
        watcher.click(item, "Exit")
        assert app.wait(timeout=10) == 0
    finally:
        if app.poll() is None:
            app.kill()
        watcher.close()
        bus.close()
        display.close()

    apt("remove", "-y", "-q", "wrenlet-popup")
    left = sorted(set(leftovers()) - already_there)
    assert not left, f"left under /usr after removal: {left}"
    print("package install: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
