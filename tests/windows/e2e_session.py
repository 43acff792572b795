#!/usr/bin/env python3
"""The Windows program under Wine, driven like the browser extension and a user would.

Needs the environment of `scripts/wine_prefix start` (a prefix and its display). The program is
unpacked into a folder with a Cyrillic name and a space, with %TEMP% at another such folder,
as on the machine of a user named Юрий. In order: a broken config.json gives one "Companion
settings" box and status 1, with no tray icon; then,
with no settings file, the tray icon comes up, two track events give two layered popups tinted
by their cover and showing it, gone after 8 s, credentials are imported and stored protected, a
historical and a live play reach a Last.fm stand-in over HTTPS, the live play is loved from the
menu, "Enable autostart" and "Disable autostart"
write and remove the Run value, the tray's first row and a left click on the icon open the window's
one-time address in the (stand-in) default browser and the page is served, and "Exit" ends the
program with status 0. Last, a second copy
cannot take the port from a running one: it asks that one to open its window and ends with status 0.
"""
import json
import os
import ssl
import zipfile
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import desktop  # noqa: E402
from scripted_session import (LastfmStandIn, call, import_credentials, scrobbled_tracks,  # noqa: E402
                              start_heartbeats)
import http.client  # noqa: E402
import http.server  # noqa: E402

from wine_desktop import (RUN_VALUE, appdata, choose, click_icon, dismiss_box, on_screen, popups,  # noqa: E402
                          restore_default_browser, restore_user_temp, run_value, screen_pixel, set_user_environment,
                          stand_in_default_browser, use_probe, visible)

ZIP, PROBE, TRUST = sys.argv[1], sys.argv[2], sys.argv[3]
use_probe(PROBE)
EXE = None  # set by unpack()


def broken_settings(language=None, title="Companion settings"):
    folder = appdata()
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        f.write("{")
    # Wine takes the user's UI language from the locale.
    env = dict(os.environ, LANG=language, LC_ALL=language) if language else None
    app = desktop.spawn(["wine", EXE], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        dismiss_box(title)
        assert app.wait(timeout=15) == 1, "status after the settings box"
        assert not visible("Wine System Tray"), "a tray icon was shown"
    finally:
        if app.poll() is None:
            app.kill()
    shutil.rmtree(folder)
    print(f"broken settings: one box ({title}), status 1, no tray icon")


def https_stand_in():
    """The Last.fm stand-in over TLS, with a certificate for `localhost` from a test authority
    that the prefix's user trusts."""
    folder = os.path.join(os.environ["WINEPREFIX"], "test-tls")
    os.makedirs(folder, exist_ok=True)
    quiet = dict(cwd=folder, check=True, capture_output=True)
    # RSA keys: Wine 8 rejects an ECDSA signature whose r or s is shorter than the curve (one
    # signature in about 128), which made one run in some tens fail every request with 12157.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    # A name of its own each run: a prefix kept between runs holds the earlier
                    # authorities, and a chain may be built from another one of the same name.
                    "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                    "-subj", f"/CN=wrenlet-test-ca-{os.getpid()}-{int(time.time())}",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                   **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                    "-subj", "/CN=localhost"], **quiet)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n")
    subprocess.run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"], **quiet)
    trusted = subprocess.run(["wine", TRUST, os.path.join(folder, "ca.pem")], capture_output=True, text=True,
                             timeout=60)
    assert trusted.returncode == 0, (trusted.returncode, trusted.stdout, trusted.stderr)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LastfmStandIn)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def session():
    stand_in = https_stand_in()
    covers, cover_base = desktop.serve_covers({"/red.png": desktop.png(64, 64, (230, 20, 30))})
    env = dict(os.environ, WRENLET_LASTFM_API_ROOT=f"https://localhost:{stand_in.server_port}/2.0/")
    log_path = os.path.join(os.environ["WINEPREFIX"], "companion.log")
    log = open(log_path, "w+")
    started = time.monotonic()
    app = desktop.spawn(["wine", EXE], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        assert desktop.wait_for(lambda: visible("Wine System Tray"), 30), \
            f"no tray icon (status {app.poll()}); on screen: {on_screen()}; log:\n{open(log_path).read()}"
        print(f"start-up to tray icon: {time.monotonic() - started:.2f} s")
        assert desktop.wait_for(lambda: "Listening on" in open(log_path).read(), 30), "no server"
        status, health = call("GET", "/health")
        assert status == 200 and '"extension_connected":false' in health, health

        stop = start_heartbeats()
        import_credentials()
        stored = open(os.path.join(appdata(), "config.json")).read()
        assert stored.count('"wrenlet-protected:dpapi1:') >= 2, stored
        assert "SESSION" not in stored and "s" * 32 not in stored, "a secret is stored in the clear"

        # Two track events one second apart: the second replaces the first, one popup in the
        # corner, tinted red.
        desktop.post_track("Red Artist", "First", cover_base + "/red.png")
        assert desktop.wait_for(lambda: len(popups()[0]) == 1, 5), popups()
        time.sleep(1)
        desktop.post_track("Red Artist", "Second", cover_base + "/red.png")
        # Without the replacement both would stay for six more seconds.
        time.sleep(1.3)
        shown, (width, height) = popups()
        assert len(shown) == 1, shown
        for title, left, top, w, h, style, exstyle in shown:
            assert title == "Wrenlet Popup", shown
            assert (int(left), int(top), int(w), int(h)) == (width - 382, height - 182, 380, 120), shown
            assert int(style, 16) & 0x90000000 == 0x90000000 and int(exstyle, 16) & 0x08080088 == 0x08080088, shown
        r, g, b = screen_pixel(width - 382 + 350, height - 182 + 60)
        assert r > 40 and r > 2 * g and r > 2 * b, f"panel not tinted by the red cover: {(r, g, b)}"
        # The cover itself, read back from the Cyrillic %TEMP%: red at 60 % over the panel
        # where the note symbol would otherwise leave the panel's own colour.
        pr, pg, pb = screen_pixel(width - 382 + 45, height - 182 + 75)
        assert pr > r + 50 and pr > 3 * pg, f"no cover in the picture slot: {(pr, pg, pb)} over the panel's {(r, g, b)}"
        assert desktop.wait_for(lambda: not popups()[0], 9), "popups left after 8 s"
        print("popups: the second track's layered window replaced the first, in place, tinted, with its cover "
              "read from the Cyrillic %TEMP%, gone in time")

        now = int(time.time())
        status, body = call("POST", "/track", {"artist": "Live Artist", "track": "Live Track", "started_at": now})
        assert status == 200 and '"new_track":true' in body, body
        live_posted = time.monotonic()
        status, body = call("POST", "/track", {"artist": "Old Artist", "track": "Old Track",
                                               "started_at": now - 600})
        assert status == 200 and '"new_track":false' in body, body
        assert desktop.wait_for(lambda: "Old Track" in scrobbled_tracks(), 15), "the historical play was not sent"

        # The live play can be loved from the menu: its item comes third while it plays.
        choose(3, love=True)
        assert desktop.wait_for(lambda: "[LOVE] ok => artist='Live Artist' track='Live Track'" in
                                open(log_path).read(), 10), "the love was not sent"
        with LastfmStandIn.lock:
            loves = [p for p in LastfmStandIn.posts if p.get("method") == "track.love"]
        assert [(p["artist"], p["track"], p["sk"]) for p in loves] == [("Live Artist", "Live Track", "SESSION")], loves
        print("love: the live track loved from the tray menu")

        # Autostart on and off from the tray menu, while the live play runs.
        choose(7, love=True)
        dismiss_box("Autostart")
        value = run_value()
        assert value == f'"{WINDOWS_PATH}"', value
        assert '"launch_on_startup": true' in open(os.path.join(appdata(), "config.json")).read()
        choose(7, love=True)
        dismiss_box("Autostart")
        assert run_value() is None, "the Run value is still there"
        print("autostart: Run value written with the quoted path, then removed")

        # "Do not disturb" on and off, kept in config.json.
        settings = os.path.join(appdata(), "config.json")
        choose(4, love=True)
        assert desktop.wait_for(lambda: '"do_not_disturb": true' in open(settings).read(), 5), "not switched on"
        choose(4, love=True)
        assert desktop.wait_for(lambda: '"do_not_disturb": false' in open(settings).read(), 5), "not switched off"
        print("do not disturb: switched on and off from the tray menu, kept in config.json")

        window_check()

        assert "Live Track" not in scrobbled_tracks() or time.monotonic() - live_posted >= 29
        assert desktop.wait_for(lambda: "Live Track" in scrobbled_tracks(), 50), "the live play was not sent"
        # The stand-in records the request before its answer reaches the companion and is logged.
        logged = ("SCROBBLE OK => artist='Live Artist'", "historical flush started, flushed=1")
        assert desktop.wait_for(lambda: all(line in open(log_path).read() for line in logged), 10), \
            "the accepted plays were not logged"
        stop.set()
        output = open(log_path).read()
        for line in ("[EXTENSION] connected via ping", "[COMPANION_IMPORT] source='e2e' username='ann'",
                     "Now playing: Live Artist - Live Track", "historical flush started, flushed=1",
                     "[SCROBBLE_WORKER] SCROBBLE OK => artist='Live Artist' track='Live Track'",
                     "[NOW_PLAYING] ok => artist='Live Artist' track='Live Track'"):
            assert line in output, f"missing log line: {line}\n{output}"
        assert "SESSION" not in output and "s" * 32 not in output, "a secret reached the log"

        choose(9, love=True)
        assert app.wait(timeout=15) == 0, "status after Exit"
        print("session: heartbeats, import, plays delivered, exit status 0")
    finally:
        if app.poll() is None:
            app.kill()
        stand_in.shutdown()
        covers.shutdown()


def window_page(address):
    """A session on the window from a one-time address: the connection and its cookie."""
    page = http.client.HTTPConnection("127.0.0.1", 5000, timeout=10)
    page.request("GET", address[len("http://127.0.0.1:5000"):])
    opened = page.getresponse()
    opened.read()
    assert opened.status == 303 and opened.getheader("Location") == "/app/", opened.status
    return page, opened.getheader("Set-Cookie").split(";")[0]


def page_call(page, cookie, method, path, body=None):
    headers = {"Cookie": cookie}
    if body is not None:
        headers.update({"Content-Type": "application/json", "Origin": "http://127.0.0.1:5000"})
    page.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    answer = page.getresponse()
    return answer.status, answer.getheader("Content-Type", ""), answer.read().decode()


def recorded(record):
    return open(record).read().split() if os.path.exists(record) else []


def log_end():
    """The companion's last lines: what it did with a click that opened nothing."""
    path = os.path.join(os.environ["WINEPREFIX"], "companion.log")
    return "".join(open(path, errors="replace").readlines()[-25:]) if os.path.exists(path) else "(no log)"


def addresses_opened(*actions):
    """The addresses the program opened in the (stand-in) default browser during `actions`."""
    record = os.path.join(tempfile.mkdtemp(prefix="wrenlet-opened-"), "opened.txt")
    stand_in_default_browser(record)
    try:
        for count, action in enumerate(actions, 1):
            action()
            assert desktop.wait_for(lambda: os.path.exists(record) and len(open(record).read().split()) == count, 15), \
                (f"no address opened by action {count}; opened: {len(recorded(record))}; on screen: {on_screen()}; "
                 f"log's end:\n{log_end()}")
    finally:
        restore_default_browser()
    return open(record).read().split()


def window_check():
    """The window: the tray's first row, and a left click on the icon, each open the default
    browser at a fresh one-time address, which the program serves; settings changed there are
    saved (and read back after a restart, in two_copies)."""
    first, second = addresses_opened(lambda: choose(0, love=True), click_icon)
    prefix = "http://127.0.0.1:5000/app/?s="
    assert first.startswith(prefix) and second.startswith(prefix) and first != second, (first, second)
    page, cookie = window_page(first)
    for path, kind in (("/app/", "text/html"), ("/app/app.js", "text/javascript"), ("/app/api/status", "application/json")):
        status, content_type, body = page_call(page, cookie, "GET", path)
        assert status == 200 and content_type.startswith(kind), (path, status)
    assert json.loads(body)["extension"]["connected"] is True, body
    for name, value in (("scrobble_point", "half_or_4min"), ("show_status_popups", False)):
        status, _, body = page_call(page, cookie, "POST", "/app/api/settings", {"name": name, "value": value})
        assert status == 200, body
    stored = json.load(open(os.path.join(appdata(), "config.json"), encoding="utf-8"))
    assert stored["scrobble_point"] == "half_or_4min" and stored["show_status_popups"] is False, stored
    spent = http.client.HTTPConnection("127.0.0.1", 5000, timeout=10)
    spent.request("GET", first[len("http://127.0.0.1:5000"):])
    assert spent.getresponse().status == 403
    print("window: the tray row and the icon's click opened one-time addresses; the page and its API served; "
          "settings saved through it")


def settings_read_back():
    """After a restart the window shows the settings saved through it."""
    address, = addresses_opened(lambda: choose(0))
    page, cookie = window_page(address)
    status, _, body = page_call(page, cookie, "GET", "/app/api/settings")
    shown = json.loads(body)
    assert status == 200 and shown["scrobble_point"] == "half_or_4min" and shown["show_status_popups"] is False, body
    print("window: the settings saved through it read back after a restart")


def two_copies():
    """A second copy cannot take the port: the first answers /health, so the second asks it to
    open its window and ends with status 0; the first keeps serving. The second, started from
    another folder, leaves the autostart value naming the first."""
    config = os.path.join(appdata(), "config.json")
    with open(config) as f:
        settings = json.load(f)
    settings["launch_on_startup"] = True
    with open(config, "w") as f:
        json.dump(settings, f)
    logs = [open(os.path.join(os.environ["WINEPREFIX"], f"copy{i}.log"), "w+") for i in (1, 2)]
    elsewhere = tempfile.mkdtemp(prefix="wrenlet-other-copy-")
    other = os.path.join(elsewhere, "wrenlet_popup.exe")
    shutil.copy2(EXE, other)
    first = desktop.spawn(["wine", EXE], stdout=logs[0], stderr=subprocess.STDOUT)
    second = None
    try:
        assert desktop.wait_for(lambda: "Listening on" in open(logs[0].name).read(), 30), "no server"
        assert desktop.wait_for(lambda: run_value() is not None, 20), "the first copy wrote no Run value"
        written = run_value()
        assert desktop.wait_for(lambda: visible("Wine System Tray"), 30), "no tray icon"
        settings_read_back()
        launched = []

        def start_second():
            launched.append(desktop.spawn(["wine", other], stdout=logs[1], stderr=subprocess.STDOUT))
        # Started again to reach the program: the running copy opens its window, and the second ends.
        address, = addresses_opened(start_second)
        second = launched[0]
        assert "/app/?s=" in address, address
        assert second.wait(timeout=20) == 0, open(logs[1].name).read()
        output = open(logs[1].name).read()
        assert "server error: bind error" in output and "(os error 10048)" in output, output
        assert "already running: its window was asked for" in output, output
        assert first.poll() is None and call("GET", "/health")[0] == 200
        assert run_value() == written, f"the second copy rewrote the Run value: {run_value()}"
    finally:
        for app in (first, second):
            if app and app.poll() is None:
                app.kill()
                app.wait()
        shutil.rmtree(elsewhere, ignore_errors=True)
        subprocess.run(["wine", "reg", "delete", RUN_VALUE, "/v", "WrenletPopup", "/f"], capture_output=True,
                       timeout=60)
        settings["launch_on_startup"] = False
        with open(config, "w") as f:
            json.dump(settings, f)
    print("two copies: the second has the first open its window and ends, the first keeps the port and its "
          "autostart value")


def high_dpi():
    """At 200 % (192 dpi) the popup is drawn at twice the size, not stretched: 760 x 240 at twice
    the margins from the corner."""
    desktop_key = r"HKCU\Control Panel\Desktop"
    subprocess.run(["wine", "reg", "add", desktop_key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "192", "/f"],
                   check=True, capture_output=True, timeout=60)
    covers, cover_base = desktop.serve_covers({"/red.png": desktop.png(64, 64, (230, 20, 30))})
    log = open(os.path.join(os.environ["WINEPREFIX"], "high-dpi.log"), "w+")
    app = desktop.spawn(["wine", EXE], stdout=log, stderr=subprocess.STDOUT)
    try:
        assert desktop.wait_for(lambda: "Listening on" in open(log.name).read(), 30), "no server"
        desktop.post_track("Red Artist", "Twice as large", cover_base + "/red.png")
        assert desktop.wait_for(lambda: len(popups()[0]) == 1, 5), popups()
        time.sleep(1)  # settled in its place
        shown, (width, height) = popups()
        _, left, top, w, h, _, _ = shown[0]
        assert (int(left), int(top), int(w), int(h)) == (width - 764, height - 364, 760, 240), (shown, width, height)
        shot = os.path.join(os.environ["WINEPREFIX"], "popup-192dpi.png")
        subprocess.run(["import", "-window", "root", "-crop", f"760x240+{width - 764}+{height - 364}", shot],
                       check=True)
        subprocess.run(["wine", "taskkill", "/IM", "wrenlet_popup.exe"], capture_output=True, timeout=60)
        assert app.wait(timeout=15) == 0, "status after being asked to close"
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
        covers.shutdown()
        subprocess.run(["wine", "reg", "delete", desktop_key, "/v", "LogPixels", "/f"], capture_output=True,
                       timeout=60)
    print(f"192 dpi: a {w} x {h} popup at the screen's corner less twice the margins ({shot})")


def bind_quietly(sock, address):
    """Whether `sock` could be bound to `address` (connections of the earlier steps may hold the
    port in TIME_WAIT for up to a minute)."""
    try:
        sock.bind(address)
        return True
    except OSError:
        return False


def port_held_for_a_while():
    """A start while port 5000 is still taken but nobody answers there (connections of the copy
    that just quit, an upgrade's restart): the program waits with its tray icon up and serves
    once the port frees, rather than saying it cannot serve and ending."""
    # Bound, never listening: taken, and nothing answers. No address reuse: Wine binds the
    # program's socket with it, and two such sockets may share a port that neither listens on.
    held = socket.socket()
    assert desktop.wait_for(lambda: bind_quietly(held, ("127.0.0.1", 5000)), 70), "port 5000 never came free"
    log = open(os.path.join(os.environ["WINEPREFIX"], "port-wait.log"), "w+")
    app = desktop.spawn(["wine", EXE], stdout=log, stderr=subprocess.STDOUT)
    try:
        waiting = "is still held by connections of an earlier run; trying again for up to 4 minutes"
        assert desktop.wait_for(lambda: waiting in open(log.name).read(), 30), open(log.name).read()
        assert desktop.wait_for(lambda: visible("Wine System Tray"), 30), "no tray icon while waiting for the port"
        assert app.poll() is None, open(log.name).read()
        held.close()
        assert desktop.wait_for(lambda: "Listening on" in open(log.name).read(), 15), open(log.name).read()
        assert call("GET", "/health")[0] == 200
        subprocess.run(["wine", "taskkill", "/IM", "wrenlet_popup.exe"], capture_output=True, timeout=60)
        assert app.wait(timeout=15) == 0, "status after being asked to close"
    finally:
        held.close()
        if app.poll() is None:
            app.kill()
            app.wait()
    print("port held for a while: waited with the tray icon up, served once it freed")


def unpack():
    """Unpacks the users' zip where a user might, in a folder whose name has Cyrillic letters
    and a space."""
    global EXE
    target = os.path.join(os.environ["WINEPREFIX"], "drive_c", "Программы Юрия")
    shutil.rmtree(target, ignore_errors=True)
    with zipfile.ZipFile(ZIP) as archive:
        names = archive.namelist()
        folder = names[0].split("/")[0]
        for needed in ("wrenlet_popup.exe", "README.txt", "assets/tray.png"):
            assert f"{folder}/{needed}" in names, f"{needed} is not in the zip: {names}"
        archive.extractall(target)
    EXE = os.path.join(target, folder, "wrenlet_popup.exe")
    return "C:\\Программы Юрия\\" + folder + "\\wrenlet_popup.exe"


def main():
    assert "WINEPREFIX" in os.environ and "DISPLAY" in os.environ, "run under scripts/wine_prefix"
    # Wine reads Unix file names and arguments in the locale's encoding: UTF-8 here, whatever
    # the machine's default. Windows' own code page stays the western one, as for most users.
    os.environ["LC_ALL"] = "C.UTF-8"
    global WINDOWS_PATH
    WINDOWS_PATH = unpack()
    os.makedirs(os.path.join(os.environ["WINEPREFIX"], "drive_c", "Временные файлы"), exist_ok=True)
    for name in ("TEMP", "TMP"):
        set_user_environment(name, "C:\\Временные файлы")
    try:
        broken_settings()
        # The same box with a Russian UI language: in Russian.
        broken_settings("ru_RU.UTF-8", "Настройки Wrenlet Popup")
        session()
        two_copies()
        high_dpi()
        port_held_for_a_while()
    finally:
        restore_user_temp()
    print("windows e2e: passed")


if __name__ == "__main__":
    main()
