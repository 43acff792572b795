#!/usr/bin/env python3
"""Popups of the real executable as an ordinary desktop treats them: no compositor (and one
starting later), other windows mapped over them, several popups, clicks."""
import os
import subprocess
import sys
import re
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from desktop import post_track, wait_for  # noqa: E402

BINARY = sys.argv[1]
COVERS = {"/red.png": desktop.png(120, 120, (200, 30, 30)), "/blue.png": desktop.png(120, 120, (30, 40, 210))}
W, H = 1280, 800
X, Y = W - 382, H - 182  # where a popup settles
WHITE = (255, 255, 255)
HELPERS = []  # programs ended with the test


def redish(rgb):
    return rgb[0] > rgb[2] + 20


def blueish(rgb):
    return rgb[2] > rgb[0] + 20


def root_presses(env):
    """Starts xev on the root window; returns a function giving the (x, y) of each press it saw."""
    xev = desktop.spawn(["xev", "-root", "-event", "button"], env=env, stdout=subprocess.PIPE, text=True)
    lines = []

    def read():
        for line in xev.stdout:
            lines.append(line)

    threading.Thread(target=read, daemon=True).start()
    HELPERS.append(xev)
    return lambda: [(int(x), int(y)) for x, y in re.findall(r"ButtonPress event.*?root:\((\d+),(\d+)\)",
                                                             "".join(lines), re.S)]


def main():
    # A white root and no compositor, as on a plain window manager.
    display = desktop.Display(W, H, compositor=False, extra=("-wr",))
    covers, base = desktop.serve_covers(COVERS)
    work = tempfile.mkdtemp(prefix="wrenlet-popup-")
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, DISPLAY=display.name, APPDATA=os.path.join(work, "app"), XDG_RUNTIME_DIR=runtime,
               HOME=work, NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("XDG_CONFIG_HOME", None)
    log = open(os.path.join(work, "companion.log"), "w+")
    app = desktop.spawn([BINARY], env=env, stdout=log, stderr=subprocess.STDOUT)
    helpers = HELPERS
    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)
            print("FAILED:", message)

    try:
        assert wait_for(lambda: "Listening on" in open(log.name).read(), 30), "the companion did not start"

        # No compositor: an opaque panel cut to its rounded outline, nothing black around it.
        post_track("Red Artist", "First Track", base + "/red.png")
        window = wait_for(lambda: display.windows_named("^Wrenlet Popup$"), 3)[0]
        wait_for(lambda: display.geometry(window).get("Absolute upper-left X") == X, 2)
        outside = ((X + 4, Y + 4), (X + 19, Y + 19), (X + 370, Y + 110), (X + 361, Y + 101), (X + 190, Y + 8))

        def settled():
            inside = display.pixel(X + 356, Y + 60)
            return redish(inside) and sum(inside) > 60 and all(display.pixel(x, y) == WHITE for x, y in outside)

        wait_for(settled, 2, 0.02)
        for x, y in outside:
            check(display.pixel(x, y) == WHITE, f"outside the panel at {x - X},{y - Y}: {display.pixel(x, y)}")
        inside = display.pixel(X + 356, Y + 60)
        check(redish(inside) and sum(inside) > 60, f"panel without a compositor: {inside}")
        rim = display.pixel(X + 19, Y + 60)
        check(sum(rim) > 60, f"rim drawn black: {rim}")

        # A compositor starting while the popup shows: the next frames are translucent.
        display.start_compositor()
        composited = wait_for(lambda: display.pixel(X + 356, Y + 60) != inside, 2, 0.02)
        check(composited, "frames stayed opaque after the compositor started")

        # Another window mapped over the popup, which is asleep in the still middle of its life,
        # goes below it within a frame or two.
        helpers.append(desktop.spawn(["xmessage", "-geometry", f"600x300+{X - 100}+{Y - 100}", "-bg", "white",
                                      "-fg", "white", "covering window"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))
        mapped = wait_for(lambda: display.windows_named("^xmessage$"), 3)
        check(mapped, "the covering window did not appear")
        check(wait_for(lambda: display.pixel(X + 356, Y + 60) != WHITE, 1, 0.02),
              f"popup stayed covered: {display.pixel(X + 356, Y + 60)}")

        # Clicks on the popup are the popup's: the root sees the clicks beside it and no other.
        post_track("Click Artist", "Click Track", base + "/red.png")
        wait_for(lambda: len(display.windows_named("^Wrenlet Popup$")) == 1 and redish(display.pixel(X + 356, Y + 60)),
                 3, 0.02)
        presses = root_presses(env)
        # xev selects its events some time after it starts: click beside the popup until it tells.
        check(wait_for(lambda: display.run("xdotool", "mousemove", "40", "40", "click", "1") and presses(), 5, 0.2),
              "xev saw no click on the root")
        display.run("xdotool", "mousemove", str(X + 356), str(Y + 60), "click", "1")
        display.run("xdotool", "mousemove", "60", "60", "click", "1")
        # The server delivers events in order: once the last click beside is seen, so is any before it.
        seen = wait_for(lambda: (60, 60) in presses() and presses(), 5, 0.05)
        check(seen and set(seen) == {(40, 40), (60, 60)}, f"root saw presses at {seen}, expected only beside the popup")

        # The next track replaces the popup; the new one stays above a window mapped over it.
        post_track("Blue Artist", "Second Track", base + "/blue.png")
        check(wait_for(lambda: blueish(display.pixel(X + 356, Y + 60)), 3, 0.02), "the newer popup did not show")
        helpers.append(desktop.spawn(["xmessage", "-geometry", f"500x250+{X - 50}+{Y - 50}", "-bg", "white",
                                      "-fg", "white", "second cover"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        check(wait_for(lambda: len(display.windows_named("^xmessage$")) == 2, 3), "the second cover did not appear")
        check(wait_for(lambda: blueish(display.pixel(X + 356, Y + 60)), 1, 0.02),
              f"the newer popup is not on top: {display.pixel(X + 356, Y + 60)}")
    finally:
        for helper in helpers:
            helper.terminate()
        app.terminate()
        app.wait(timeout=10)
        covers.shutdown()
        display.close()
    print(f"popup desktop: {0 if failures else 1} passed, {1 if failures else 0} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
