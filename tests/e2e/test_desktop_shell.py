"""The real program on a private X display and session bus, used through its tray menu as a
person would: the menu a tray host shows, the status line, autostart, boxes, popups, exit.

Run with Debian's Python (python3-gi): /usr/bin/python3 -m pytest tests/e2e/test_desktop_shell.py
with WRENLET_BINARY naming the executable.
"""
import contextlib
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Display, opened_lines, session_env, spawn, stand_in_default_apps, wait_for  # noqa: E402
from scripted_session import LastfmStandIn, ListenbrainzStandIn  # noqa: E402
from tray_watcher import SessionBus, Watcher  # noqa: E402

BINARY = os.environ.get("WRENLET_BINARY", "")
BASE = "http://127.0.0.1:5000"
ROWS = [("Open Wrenlet Popup", True), ("Browser extension: not detected", False), ("Last.fm: not signed in", False), ("Do not disturb", True),
        ("", True),
        ("Install Browser Extension", True), ("Open extension page", True), ("Disable autostart", True),
        ("Show test popup", True), ("", True), ("Exit", True)]


def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(BASE + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=5) as response:
        return response.status, response.read().decode()


class Desktop:
    """A display, a session bus with a tray watcher, a throwaway home; starts the program."""

    def __init__(self, watcher=True):
        self.display = Display()
        self.bus = SessionBus()
        self.watcher = Watcher(self.bus.address) if watcher else None
        self.env = session_env(self.display, self.bus.address, appdata="appdata")
        self.home = self.env["HOME"]
        self.config_path = os.path.join(self.home, "appdata", "wrenlet_popup", "config.json")
        self.entry_path = os.path.join(self.home, ".config", "autostart", "wrenlet-popup.desktop")
        self.process = None

    def write_config(self, text):
        os.makedirs(os.path.dirname(self.config_path), exist_ok=True)
        with open(self.config_path, "w") as f:
            f.write(text)

    def start(self, binary=None):
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.process = spawn([binary or BINARY], env=self.env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        return self.process

    def stderr_text(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def find_box(self, title, limit=10.0):
        return wait_for(lambda: self.display.windows_called(title), limit)

    def dismiss(self, title):
        windows = self.find_box(title)
        assert windows, f"no box titled {title!r}"
        self.display.run("xdotool", "windowfocus", "--sync", windows[0], "key", "Return")
        assert wait_for(lambda: not self.display.windows_called(title), 5), f"{title!r} stayed"

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.watcher:
            self.watcher.close()
        self.bus.close()
        self.display.close()


@pytest.fixture
def desktop():
    d = Desktop()
    yield d
    d.close()


def test_a_broken_config_shows_one_box_and_exits_with_status_1(desktop):
    desktop.write_config('{"lastfm": ')
    process = desktop.start()
    assert desktop.find_box("Companion settings")
    time.sleep(0.3)
    assert len(desktop.display.windows_named("^Companion settings$")) == 1
    desktop.dismiss("Companion settings")
    assert process.wait(timeout=10) == 1
    assert desktop.watcher.item() is None  # no tray was ever shown
    assert "Companion settings: config parse error (" in desktop.stderr_text()


def test_a_session_through_the_tray_menu(desktop):
    desktop.write_config(json.dumps({"lastfm": {"api_key": "", "api_secret": "", "username": "", "password": ""},
                                     "launch_on_startup": True}))
    started = time.monotonic()
    process = desktop.start()
    item = desktop.watcher.wait_for_item(30)
    assert item, "the tray never registered"
    print(f"start-up to tray registered: {(time.monotonic() - started) * 1000:.0f} ms")

    # The menu a tray host shows, with autostart already on.
    properties = desktop.watcher.properties(item)
    assert os.path.exists(os.path.join(properties["IconThemePath"], properties["IconName"] + ".png"))
    rows = desktop.watcher.menu(item)
    # The title hosts show on hover and read out: the program, with its status line.
    assert properties["Title"].startswith("Wrenlet Popup"), properties["Title"]
    assert [(r["label"], r["enabled"]) for r in rows] == ROWS
    assert [r["type"] for r in rows].count("separator") == 2
    with open(desktop.entry_path) as f:
        entry = f.read()
    assert f'\nExec="{BINARY}"\n' in entry

    # A heartbeat turns the status line at once.
    assert wait_for(lambda: call("GET", "/health")[0] == 200, 10)
    sent = time.monotonic()
    call("POST", "/extension/ping", {"client_name": "e2e"})
    assert wait_for(lambda: desktop.watcher.label_at(item, 1) == "Browser extension: connected", 1.0, 0.002)
    print(f"status wake-up: {(time.monotonic() - sent) * 1000:.1f} ms")
    last_heartbeat = time.monotonic()

    # Credentials imported while running survive the autostart toggle's save.
    status, _ = call("POST", "/companion/import-lastfm",
                     {"api_key": "a" * 32, "api_secret": "b" * 32, "session_key": "imported-session", "username": "ann"})
    assert status == 200
    desktop.watcher.click(item, "Disable autostart")
    desktop.dismiss("Autostart")
    assert not os.path.exists(desktop.entry_path)
    with open(desktop.config_path) as f:
        saved = json.load(f)
    assert saved["launch_on_startup"] is False
    assert saved["lastfm"]["session_key"] == "imported-session"
    assert wait_for(lambda: desktop.watcher.label_at(item, 7) == "Enable autostart", 10)

    desktop.watcher.click(item, "Enable autostart")
    desktop.dismiss("Autostart")
    assert os.path.exists(desktop.entry_path)
    assert "Autostart: Autostart enabled. The app will launch after sign-in." in desktop.stderr_text()
    assert "Autostart: Autostart disabled." in desktop.stderr_text()

    # The test popup is a real popup window.
    desktop.watcher.click(item, "Show test popup")
    assert wait_for(lambda: desktop.display.windows_named("^Wrenlet Popup$"), 5)

    # Silence for the heartbeat period turns the status line back.
    remaining = 31 + 4 - (time.monotonic() - last_heartbeat)
    assert wait_for(lambda: desktop.watcher.label_at(item, 1) == "Browser extension: not detected",
                      max(remaining, 1) + 5, 0.2)

    desktop.watcher.click(item, "Exit")
    assert process.wait(timeout=10) == 0
    assert wait_for(lambda: desktop.watcher.item() is None, 5)


def test_do_not_disturb_silences_popups_and_outlives_a_restart(desktop):
    desktop.write_config(json.dumps({"lastfm": {"api_key": "", "api_secret": "", "username": "", "password": ""}}))

    def switch(item):
        return next(r for r in desktop.watcher.menu(item) if r["label"] == "Do not disturb")["toggle"]

    def popup_shown(limit):
        return wait_for(lambda: desktop.display.windows_named("^Wrenlet Popup$"), limit)

    desktop.start()
    item = desktop.watcher.wait_for_item(30)
    assert item, "the tray never registered"
    assert switch(item) == 0
    desktop.watcher.click(item, "Do not disturb")
    assert wait_for(lambda: switch(item) == 1, 5), "the item was not ticked"
    with open(desktop.config_path) as f:
        assert json.load(f)["do_not_disturb"] is True
    desktop.watcher.click(item, "Show test popup")
    assert not popup_shown(2), "a popup showed with do not disturb on"
    desktop.watcher.click(item, "Exit")
    assert desktop.process.wait(timeout=10) == 0
    assert wait_for(lambda: desktop.watcher.item() is None, 5)

    # Started again, it is still on; switched off, popups come back.
    desktop.start()
    item = desktop.watcher.wait_for_item(30)
    assert item, "the tray never registered after the restart"
    assert wait_for(lambda: switch(item) == 1, 5), "do not disturb was off after the restart"
    desktop.watcher.click(item, "Do not disturb")
    assert wait_for(lambda: switch(item) == 0, 5)
    desktop.watcher.click(item, "Show test popup")
    assert popup_shown(5), "no popup once do not disturb was off"
    with open(desktop.config_path) as f:
        assert json.load(f)["do_not_disturb"] is False
    desktop.watcher.click(item, "Exit")
    assert desktop.process.wait(timeout=10) == 0


@contextlib.contextmanager
def serving_with_lastfm_stand_in(desktop, accepting=True):
    """The program signed out of Last.fm, with Last.fm's API at a local stand-in that accepts
    plays or not; yields the program's process and tray item once it serves."""
    if accepting:
        LastfmStandIn.accepting.set()
    else:
        LastfmStandIn.accepting.clear()
    stand_in = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LastfmStandIn)
    threading.Thread(target=stand_in.serve_forever, daemon=True).start()
    try:
        desktop.env["WRENLET_LASTFM_API_ROOT"] = f"http://127.0.0.1:{stand_in.server_port}/2.0/"
        desktop.write_config(json.dumps({"lastfm": {"api_key": "", "api_secret": "", "username": "",
                                                    "password": ""}}))
        process = desktop.start()
        item = desktop.watcher.wait_for_item(30)
        assert item, "the tray never registered"
        assert wait_for(lambda: call("GET", "/health")[0] == 200, 10)
        yield process, item
    finally:
        LastfmStandIn.accepting.set()
        stand_in.shutdown()


def import_session():
    """Hands the program a session key for "ann", as the extension does."""
    status, _ = call("POST", "/companion/import-lastfm",
                     {"api_key": "a" * 32, "api_secret": "b" * 32, "session_key": "imported-session",
                      "username": "ann"})
    assert status == 200


def test_the_lastfm_row_follows_the_sign_in_and_the_plays_waiting(desktop):
    with serving_with_lastfm_stand_in(desktop, accepting=False) as (process, item):
        assert desktop.watcher.label_at(item, 2) == "Last.fm: not signed in"

        import_session()
        assert wait_for(lambda: desktop.watcher.label_at(item, 2) == "Last.fm: connected as ann", 2)

        # A play Last.fm refuses waits in the store; once it is accepted the count goes.
        def historical(track):
            body = {"artist": "A", "track": track, "started_at": int(time.time()) - 600}
            assert call("POST", "/track", body)[0] == 200

        historical("Old")
        assert wait_for(lambda: desktop.watcher.label_at(item, 2) ==
                        "Last.fm: not connected \u00b7 1 play waiting", 2)
        # Back after its backoff (10 s and up to a fifth more), at the next watchdog cycle.
        LastfmStandIn.accepting.set()
        historical("Older")
        assert wait_for(lambda: desktop.watcher.label_at(item, 2) == "Last.fm: connected as ann", 30)

        desktop.watcher.click(item, "Exit")
        assert process.wait(timeout=10) == 0


def test_the_playing_track_is_loved_from_the_tray(desktop):
    with serving_with_lastfm_stand_in(desktop) as (process, item):
        def play(track):
            body = {"artist": "Мумий Тролль", "track": track, "started_at": int(time.time())}
            assert call("POST", "/track", body)[0] == 200

        def row(index=3):
            rows = desktop.watcher.menu(item)
            return (rows[index]["label"], rows[index]["enabled"]) if index < len(rows) else None

        # A live track without a session key offers nothing.
        play("Владивосток 2000")
        time.sleep(0.5)
        assert row() == ("Do not disturb", True)

        import_session()
        assert wait_for(lambda: row() == ("Love “Владивосток 2000” on Last.fm", True), 5), row()
        desktop.watcher.click(item, "Love “Владивосток 2000” on Last.fm")
        assert wait_for(lambda: row() == ("Loved “Владивосток 2000” ♥", False), 5), row()
        with LastfmStandIn.lock:
            loves = [p for p in LastfmStandIn.posts if p.get("method") == "track.love"]
        assert len(loves) == 1, loves
        assert (loves[0]["artist"], loves[0]["track"], loves[0]["sk"]) == \
            ("Мумий Тролль", "Владивосток 2000", "imported-session")
        assert "api_sig" in loves[0]

        # The next track is offered afresh; the rows below keep their order.
        play("Утекай")
        assert wait_for(lambda: row() == ("Love “Утекай” on Last.fm", True), 5), row()
        assert row(4) == ("Do not disturb", True)

        desktop.watcher.click(item, "Exit")
        assert process.wait(timeout=10) == 0


def test_without_a_tray_host_it_says_how_to_get_the_icon_and_keeps_serving():
    bare = Desktop(watcher=False)  # no StatusNotifier watcher, and the display has no system tray
    opened = stand_in_default_apps(bare.home)
    try:
        bare.start()
        assert bare.find_box("Tray icon", 20), "no box about the missing tray"
        # The window is the way to the settings meanwhile: opened once, by itself.
        assert wait_for(lambda: opened_lines(opened), 10), "the window was not opened"
        assert len(opened_lines(opened)) == 1 and "/app/?s=" in opened_lines(opened)[0], opened_lines(opened)
        assert wait_for(lambda: "AppIndicator and KStatusNotifierItem Support" in bare.stderr_text(), 5), \
            bare.stderr_text()
        bare.dismiss("Tray icon")
        assert bare.process.poll() is None and call("GET", "/health")[0] == 200
    finally:
        bare.close()


def test_a_second_start_opens_the_running_copys_window_and_leaves(desktop):
    desktop.write_config(json.dumps({"lastfm": {"api_key": "", "api_secret": "", "username": "", "password": ""},
                                     "launch_on_startup": True}))
    opened = stand_in_default_apps(desktop.home)
    first = desktop.start()
    assert desktop.watcher.wait_for_item(30), "the tray never registered"
    assert wait_for(lambda: call("GET", "/health")[0] == 200, 10)
    with open(desktop.entry_path) as f:
        entry = f.read()
    # An older copy started from another folder changes nothing: the entry keeps naming the first.
    folder = tempfile.mkdtemp(prefix="wrenlet-other-copy-")
    other = os.path.join(folder, "wrenlet_popup")
    shutil.copy2(BINARY, other)
    second = spawn([other], env=desktop.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Started again to reach the program: the running copy opens its window, no box.
        assert second.wait(timeout=10) == 0
        assert wait_for(lambda: opened_lines(opened), 10), "the running copy opened no window"
        assert "/app/?s=" in opened_lines(opened)[0], opened_lines(opened)
        assert not desktop.find_box("Already running", 1)
    finally:
        if second.poll() is None:
            second.kill()
        shutil.rmtree(folder, ignore_errors=True)
    with open(desktop.entry_path) as f:
        assert f.read() == entry, "the second copy rewrote the autostart entry"
    assert wait_for(lambda: len(desktop.watcher.items) == 1, 5), "a second tray item stayed"
    assert first.poll() is None and call("GET", "/health")[0] == 200, "the first copy stopped serving"


def test_a_port_held_by_another_program_is_an_error_with_status_1(desktop):
    squatter = socket.socket()
    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    squatter.bind(("127.0.0.1", 5000))
    squatter.listen()
    try:
        process = desktop.start()
        desktop.dismiss("Wrenlet Popup")
        assert process.wait(timeout=10) == 1
    finally:
        squatter.close()
    assert "Wrenlet Popup: Wrenlet Popup cannot serve on 127.0.0.1:5000, so the browser extension cannot reach " \
           "this copy. bind error: " in desktop.stderr_text()


def test_autostart_names_the_program_even_after_it_was_replaced_while_running(desktop):
    # A package upgrade: the running file is removed and a new one put at its path.
    folder = tempfile.mkdtemp(prefix="wrenlet-upgrade-")
    program = os.path.join(folder, "wrenlet_popup")
    shutil.copy2(BINARY, program)
    try:
        desktop.start(program)
        item = desktop.watcher.wait_for_item(30)
        assert item, "the tray never registered"
        os.remove(program)
        shutil.copy2(BINARY, program)
        desktop.watcher.click(item, "Enable autostart")
        desktop.dismiss("Autostart")
        with open(desktop.entry_path) as f:
            entry = f.read()
        assert f'\nExec="{program}"\nTryExec={program}\n' in entry, entry
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_the_listenbrainz_row_shows_while_a_token_is_set(desktop):
    stand_in = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ListenbrainzStandIn)
    threading.Thread(target=stand_in.serve_forever, daemon=True).start()
    try:
        desktop.env["WRENLET_LISTENBRAINZ_API_ROOT"] = f"http://127.0.0.1:{stand_in.server_port}/"
        config = {"lastfm": {"api_key": "", "api_secret": "", "username": "", "password": ""},
                  "listenbrainz": {"token": ListenbrainzStandIn.TOKEN}}
        desktop.write_config(json.dumps(config))
        process = desktop.start()
        item = desktop.watcher.wait_for_item(30)
        assert item, "the tray never registered"
        assert wait_for(lambda: desktop.watcher.label_at(item, 3) == "ListenBrainz: connected as lena", 10)
        assert desktop.watcher.label_at(item, 2) == "Last.fm: not signed in"

        # The token taken out of config.json while it runs: the row goes at the next check.
        config["listenbrainz"]["token"] = ""
        desktop.write_config(json.dumps(config))
        assert wait_for(lambda: desktop.watcher.label_at(item, 3) == "Do not disturb", 15)
        assert ListenbrainzStandIn.TOKEN not in desktop.stderr_text()

        desktop.watcher.click(item, "Exit")
        assert process.wait(timeout=10) == 0
    finally:
        stand_in.shutdown()


def test_in_russian_the_menu_and_its_boxes_are_russian(desktop):
    for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
        desktop.env.pop(name, None)
    desktop.env["LANG"] = "ru_RU.UTF-8"
    process = desktop.start()
    item = desktop.watcher.wait_for_item(30)
    assert item, "the tray never registered"
    rows = [(r["label"], r["enabled"]) for r in desktop.watcher.menu(item)]
    assert rows == [("Открыть Wrenlet Popup", True), ("Расширение браузера: не найдено", False),
                    ("Last.fm: вход не выполнен", False), ("Не беспокоить", True), ("", True),
                    ("Установить расширение браузера", True), ("Открыть страницу расширения", True),
                    ("Включить автозапуск", True), ("Показать пробное уведомление", True), ("", True),
                    ("Выход", True)], rows
    desktop.watcher.click(item, "Установить расширение браузера")
    desktop.dismiss("Установить расширение браузера")
    assert "Установить расширение браузера: 1. Откройте страницу расширения" in desktop.stderr_text()
    desktop.watcher.click(item, "Выход")
    assert process.wait(timeout=10) == 0
