#!/usr/bin/env python3
"""Popups of the real executable on a private X display with a compositor: one in place, one
replaced by the next track, a status popup stacked over a track popup, none over a full-screen
window, one inside the work area, one at 200 % held by the pointer over it."""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from desktop import post_track, wait_for  # noqa: E402

BINARY = sys.argv[1]
COVER = desktop.png(120, 120, (200, 30, 30))


def main():
    display = desktop.Display(1280, 800)
    covers, base = desktop.serve_covers({"/cover.png": COVER})
    cover_url = base + "/cover.png"
    work = tempfile.mkdtemp(prefix="wrenlet-popup-")
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, DISPLAY=display.name, APPDATA=os.path.join(work, "app"), XDG_RUNTIME_DIR=runtime,
               HOME=work, NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no tray host: the icon falls back to XEmbed
    env.pop("XDG_CONFIG_HOME", None)
    log = open(os.path.join(work, "companion.log"), "w+")
    app = desktop.spawn([BINARY], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        assert wait_for(lambda: "Listening on" in open(log.name).read(), 30), "the companion did not start"

        post_track("Red Artist", "First Track", cover_url)
        first_at = time.time()
        windows = wait_for(lambda: display.windows_named("Wrenlet Popup"), 3)
        assert len(windows) == 1, windows
        # It glides into place: right edge 2 px inside the screen, bottom 62 px above it.
        settled = wait_for(lambda: display.geometry(windows[0]).get("Absolute upper-left X") == 1280 - 382, 2)
        assert settled, display.geometry(windows[0])
        geometry = display.geometry(windows[0])
        assert geometry == {"Absolute upper-left X": 898, "Absolute upper-left Y": 618, "Width": 380,
                            "Height": 120}, geometry

        def tinted():
            r, g, b = display.pixel(898 + 350, 618 + 60)  # empty panel, right of the texts
            return r > g + 15 and r > b + 15

        assert wait_for(tinted, 2, 0.02), f"panel not tinted by the red cover: {display.pixel(898 + 350, 618 + 60)}"

        # A second track a second later replaces the first: it fades out at once, one popup stays.
        time.sleep(max(0.0, first_at + 1.0 - time.time()))
        post_track("Red Artist", "Second Track", cover_url)
        second_at = time.time()
        assert wait_for(lambda: len(display.windows_named("Wrenlet Popup")) == 2, 3), "no second window"
        both_seen = time.time()
        assert wait_for(lambda: len(display.windows_named("Wrenlet Popup")) == 1, 3), "the first popup stayed"
        replaced = time.time() - both_seen
        assert replaced < 1.0, f"the replaced popup took {replaced:.2f} s to go"

        # A status popup over the track popup: the newest at the corner, the track popup a popup
        # height and a gap above it; they do not overlap.
        ping = json.dumps({"client_name": "e2e", "reload_likely_needed": True}).encode()
        request = urllib.request.Request("http://127.0.0.1:5000/extension/ping", data=ping, method="POST",
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=10).read()

        def places():
            return sorted((display.geometry(w)["Absolute upper-left X"], display.geometry(w)["Absolute upper-left Y"])
                          for w in display.windows_named("Wrenlet Popup"))

        assert wait_for(lambda: places() == [(898, 618 - 128), (898, 618)], 3), places()
        assert wait_for(lambda: len(display.windows_named("Wrenlet Popup")) == 1, 8), "the track popup stayed"
        lifetime = time.time() - second_at
        assert 6.5 < lifetime < 8.5, f"the second track popup lived {lifetime:.2f} s"
        assert wait_for(lambda: places() == [(898, 618)], 1), places()
        assert wait_for(lambda: len(display.windows_named("Wrenlet Popup")) == 0, 4), "the status popup stayed"

        # A full-screen active window (a film, a game): the track popup is not shown at all; once
        # the full screen ends the next track's popup shows, inside the work area the window
        # manager publishes (here a 40-pixel panel at the bottom).
        root = display.run("xwininfo", "-root").stdout.split("Window id: ")[1].split()[0]
        display.run("xprop", "-root", "-f", "_NET_WM_STATE", "32a", "-set", "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN")
        display.run("xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW", root)
        post_track("Red Artist", "During The Film", cover_url)
        assert not wait_for(lambda: display.windows_named("Wrenlet Popup"), 1.5), "a popup over the full screen"
        display.run("xprop", "-root", "-remove", "_NET_ACTIVE_WINDOW")
        display.run("xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0,0,1280,760")
        post_track("Red Artist", "After The Film", cover_url)
        after = wait_for(lambda: display.windows_named("Wrenlet Popup"), 3)
        assert after, "no popup after the full screen ended"
        assert wait_for(lambda: display.geometry(after[0]).get("Absolute upper-left Y") == 760 - 182, 2), \
            display.geometry(after[0])
        assert "[POPUP] not shown over a full-screen window: Red Artist" in open(log.name).read()
        display.run("xprop", "-root", "-remove", "_NET_WORKAREA")
        assert wait_for(lambda: not display.windows_named("Wrenlet Popup"), 9), "the popup stayed"

        # A desktop set to 200 % (Xft.dpi 192 in the root window's resources, as GNOME and KDE
        # write it): the next popup is twice the size, twice as far from the edges.
        display.run("xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                    "Xft.antialias:\t1\nXft.dpi:\t192\n")
        post_track("Red Artist", "Large Track", cover_url)
        large_at = time.time()
        large = wait_for(lambda: display.windows_named("Wrenlet Popup"), 3)
        assert large, "no popup at 200 %"
        assert wait_for(lambda: display.geometry(large[0]) == {"Absolute upper-left X": 1280 - 764,
                                                               "Absolute upper-left Y": 800 - 364, "Width": 760,
                                                               "Height": 240}, 2), display.geometry(large[0])

        # The pointer over a popup holds its timeline; a second after the pointer leaves it runs
        # on from where it stood (here near the end of its still part) and fades out.
        time.sleep(max(0.0, large_at + 6.3 - time.time()))
        display.run("xdotool", "mousemove", str(1280 - 764 + 380), str(800 - 364 + 120))
        time.sleep(max(0.0, large_at + 9.5 - time.time()))  # past the popup's seven seconds
        assert display.windows_named("Wrenlet Popup"), "the popup under the pointer went"
        display.run("xdotool", "mousemove", "10", "10")
        left = time.time()
        assert wait_for(lambda: not display.windows_named("Wrenlet Popup"), 5), "the popup stayed after the pointer left"
        gone = time.time() - left
        assert 1.0 < gone < 3.0, f"the popup went {gone:.2f} s after the pointer left"

        output = open(log.name).read()
        assert "popup error" not in output, output
        print("popup window: 1 passed, 0 failed")
    finally:
        app.terminate()
        app.wait(timeout=10)
        covers.shutdown()
        display.close()


if __name__ == "__main__":
    main()
