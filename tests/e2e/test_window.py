"""The window in a real browser: opened from the tray row as a person would, through a stand-in
default browser that hands the address to headless Chromium; the status, the plays and their
fates, correcting and sending again, and what the page may not do.

Run with Debian's Python: WRENLET_BINARY=build/default/wrenlet_popup /usr/bin/python3 -m pytest
tests/e2e/test_window.py (WRENLET_SCREENSHOTS=folder keeps the screenshots)."""
import http.server
import contextlib
import json
import sqlite3
import os
import threading
import time
import urllib.parse
import urllib.request

import pytest

from browser import Browser
import desktop as desktop_module
from desktop import opened_lines, stand_in_default_apps, wait_for
from scripted_session import ListenbrainzStandIn
from test_desktop_shell import Desktop, call, import_session


class Lastfm(http.server.BaseHTTPRequestHandler):
    """Takes every scrobble but refuses a track named "Refuse me" the first time it comes."""
    scrobbled = []
    refused_once = set()
    approved = set()
    lock = threading.Lock()

    def do_POST(self):
        form = urllib.parse.parse_qs(self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode())
        form = {k: v[0] for k, v in form.items()}
        body = {"nowplaying": {}}
        if form.get("method") == "track.scrobble":
            tracks = [v for k, v in sorted(form.items()) if k.startswith("track[")]
            with Lastfm.lock:
                if "Refuse me" in tracks and "Refuse me" not in Lastfm.refused_once:
                    Lastfm.refused_once.add("Refuse me")
                    body = {"error": 6, "message": "Invalid parameters - Track name refused"}
                else:
                    Lastfm.scrobbled.extend(tracks)
                    body = {"scrobbles": {"@attr": {"accepted": len(tracks), "ignored": 0}}}
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        """auth.getToken and auth.getSession, and the approval page a person would see."""
        address = urllib.parse.urlparse(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(address.query).items()}
        if address.path.startswith("/auth"):
            with Lastfm.lock:
                Lastfm.approved.add(query.get("token", ""))
            return self.answer(b"<!doctype html><title>Last.fm</title><p>Wrenlet Popup may now scrobble.</p>",
                               "text/html")
        if query.get("method") == "auth.getToken":
            return self.answer(json.dumps({"token": "e2e-token"}).encode())
        if query.get("method") == "auth.getSession":
            with Lastfm.lock:
                approved = query.get("token") in Lastfm.approved
            body = {"session": {"name": "web-ann", "key": "web-session-key", "subscriber": 0}} if approved else \
                {"error": 14, "message": "Unauthorized Token - This token has not been authorized"}
            return self.answer(json.dumps(body).encode())
        self.answer(b"{}")

    def answer(self, data, kind="application/json"):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass



def queued_tracks(desktop):
    """The titles waiting for Last.fm, read from the program's database as it stands."""
    path = os.path.join(desktop.home, "appdata", "wrenlet_popup", "plays.sqlite3")
    if not os.path.exists(path):
        return []
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)) as db:
        return [row[0] for row in db.execute("SELECT track FROM queue WHERE target = 'lastfm' ORDER BY timestamp")]



def report(track, started_at, duration=200):
    status, _ = call("POST", "/track", {"artist": "Сплин", "track": track, "started_at": started_at,
                                         "duration": duration})
    assert status == 200


@pytest.fixture
def window():
    desktop = Desktop()
    stand_in = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Lastfm)
    threading.Thread(target=stand_in.serve_forever, daemon=True).start()
    listenbrainz = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ListenbrainzStandIn)
    threading.Thread(target=listenbrainz.serve_forever, daemon=True).start()
    desktop.env["WRENLET_LASTFM_API_ROOT"] = f"http://127.0.0.1:{stand_in.server_port}/2.0/"
    desktop.env["WRENLET_LISTENBRAINZ_API_ROOT"] = f"http://127.0.0.1:{listenbrainz.server_port}/"
    desktop.env["WRENLET_LASTFM_AUTH_PAGE"] = f"http://127.0.0.1:{stand_in.server_port}/auth/"
    desktop.write_config(json.dumps({"lastfm": {"api_key": "", "api_secret": "", "username": "", "password": ""}}))
    opened = stand_in_default_apps(desktop.home)
    browser = None
    try:
        desktop.start()
        item = desktop.watcher.wait_for_item(30)
        assert item, "the tray never registered"
        assert wait_for(lambda: call("GET", "/health")[0] == 200, 10)
        browser = Browser()
        yield desktop, item, browser, opened
    finally:
        if browser:
            browser.close()
        stand_in.shutdown()
        listenbrainz.shutdown()
        desktop.close()


def row_text(browser, track):
    return browser.evaluate(
        f"[...document.querySelectorAll('#plays tbody tr')].filter(r => r.children[3].textContent === "
        f"{json.dumps(track)}).map(r => r.textContent).join('|')")


def press(browser, track, button):
    clicked = browser.evaluate(
        f"(() => {{ const row = [...document.querySelectorAll('#plays tbody tr')].find(r => r.children[3].textContent"
        f" === {json.dumps(track)}); if (!row) return false; const b = [...row.querySelectorAll('button')].find(b => "
        f"b.textContent === {json.dumps(button)}); if (!b) return false; b.click(); return true; }})()")
    assert clicked, f"no {button!r} for {track!r}"


def test_the_window_in_a_real_browser(window):
    desktop, item, browser, opened = window
    shots = os.environ.get("WRENLET_SCREENSHOTS")
    now = int(time.time())
    # Waiting for a sign-in: a play reported an hour late is queued for Last.fm.
    report("Тпйо в названии", now - 3600)

    desktop.watcher.click(item, "Open Wrenlet Popup")
    assert wait_for(lambda: opened_lines(opened), 10), "the tray row opened nothing"
    address = opened_lines(opened)[0]
    assert address.startswith("http://127.0.0.1:5000/app/?s=") and len(address) == len("http://127.0.0.1:5000/app/?s=") + 64
    browser.navigate(address)
    # The secret became a session and the page dropped it from its address.
    assert browser.evaluate("location.href") == "http://127.0.0.1:5000/app/"
    assert browser.evaluate("document.cookie") == ""  # HttpOnly: out of the page's reach
    assert browser.wait_for("document.querySelector('#card-extension .state').textContent === 'Connected'")
    assert browser.wait_for("document.querySelector('#card-lastfm .state').textContent === 'Not signed in'")
    assert "Waiting" in row_text(browser, "Тпйо в названии")

    # Another page on this machine cannot act on the play: the browser sends our cookie along
    # (the port does not make another site), but the page's origin is not ours.
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler) as other_page:
        threading.Thread(target=other_page.serve_forever, daemon=True).start()
        browser.navigate(f"http://127.0.0.1:{other_page.server_port}/")
        browser.evaluate(
            "fetch('http://127.0.0.1:5000/app/api/plays/action', {method: 'POST', mode: 'no-cors', credentials: "
            "'include', headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({action: 'remove', target: "
            f"'Last.fm', artist: 'Сплин', track: 'Тпйо в названии', timestamp: {now - 3600}}})}}).then(() => 1, () => 0)")
        other_page.shutdown()
    assert queued_tracks(desktop) == ["Тпйо в названии"]

    # Cookies do not keep to their port: a page on another loopback port plants one of our name,
    # which the browser sends before ours. The window still opens and shows its data, without a
    # reload.
    class Planter(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Set-Cookie", "wrenlet_session=planted; Path=/app/api")
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(b"<p>planted</p>")

        def log_message(self, *args):
            pass
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), Planter) as planter:
        threading.Thread(target=planter.serve_forever, daemon=True).start()
        browser.navigate(f"http://127.0.0.1:{planter.server_port}/")
        assert browser.wait_for("document.body && document.body.textContent === 'planted'")
        planter.shutdown()
    browser.navigate("http://127.0.0.1:5000/app/")
    assert browser.wait_for("document.querySelectorAll('#plays tbody tr').length > 0")
    time.sleep(2)  # several polls: each would reload the page if the planted cookie were taken
    assert browser.evaluate("performance.getEntriesByType('navigation')[0].type") == "navigate"
    assert browser.evaluate("document.querySelectorAll('#plays tbody tr').length") > 0

    # Correct the waiting play's title in the page: the queue holds the corrected play, and it is
    # what Last.fm gets once signed in.
    press(browser, "Тпйо в названии", "Correct")
    assert browser.evaluate("document.activeElement.name") == "artist"
    browser.evaluate("(() => { const f = document.querySelector('form.correct'); f.track.value = 'Опечатка в названии';"
                     " f.requestSubmit(); })()")
    assert browser.wait_for("[...document.querySelectorAll('#plays tbody tr')].some(r => "
                            "r.children[3].textContent === 'Опечатка в названии')")
    # The row under its old names goes, with its form.
    assert browser.wait_for("!document.querySelector('form.correct') && ![...document.querySelectorAll('#plays tbody tr')]"
                            ".some(r => r.children[3].textContent === 'Тпйо в названии')", 5)
    assert queued_tracks(desktop) == ["Опечатка в названии"]
    import_session()
    assert browser.wait_for("document.querySelector('#card-lastfm .state').textContent === 'Connected as ann'", 15)
    # The backlog goes with the session watchdog's first round, about 22 s after the start.
    assert wait_for(lambda: "Опечатка в названии" in Lastfm.scrobbled, 60), Lastfm.scrobbled
    assert browser.wait_for("/Sent/.test(" + json.dumps("") + " + [...document.querySelectorAll('#plays tbody tr')]"
                            ".find(r => r.children[3].textContent === 'Опечатка в названии').textContent)", 10)

    # A play Last.fm refuses is shown with its reason and sent again from the page, once.
    report("Refuse me", now - 1800)
    assert browser.wait_for("/Refused/.test(" + json.dumps("") + " + ([...document.querySelectorAll('#plays tbody tr')]"
                            ".find(r => r.children[3].textContent === 'Refuse me') || {}).textContent)", 30)
    refused_row = row_text(browser, "Refuse me")
    # In words: Last.fm's own message, never its answer's body.
    assert "Last.fm would not take this play: Invalid parameters - Track name refused" in refused_row, refused_row
    assert "body=" not in refused_row and '"error"' not in refused_row, refused_row
    if shots:
        os.makedirs(shots, exist_ok=True)
        browser.screenshot(os.path.join(shots, "window-refused.png"))
    # A phone's width: no scrolling sideways, and the refused play's actions within reach.
    for width in (320, 420):
        browser.send("Emulation.setDeviceMetricsOverride", width=width, height=800, deviceScaleFactor=1, mobile=False)
        assert browser.wait_for(f"document.documentElement.scrollWidth <= {width}", 5), \
            browser.evaluate("document.documentElement.scrollWidth")
        right = browser.evaluate(
            "Math.max(...[...[...document.querySelectorAll('#plays tbody tr')].find(r => r.children[3].textContent === "
            "'Refuse me').querySelectorAll('button')].map(b => b.getBoundingClientRect().right))")
        assert right <= width, (width, right)
        if shots:
            browser.screenshot(os.path.join(shots, f"window-{width}.png"))
    browser.send("Emulation.clearDeviceMetricsOverride")
    press(browser, "Refuse me", "Send again")
    assert wait_for(lambda: Lastfm.scrobbled.count("Refuse me") == 1, 30), Lastfm.scrobbled
    assert browser.wait_for("/Sent/.test(" + json.dumps("") + " + [...document.querySelectorAll('#plays tbody tr')]"
                            ".find(r => r.children[3].textContent === 'Refuse me').textContent)", 10)
    time.sleep(1)
    assert Lastfm.scrobbled.count("Refuse me") == 1 and Lastfm.scrobbled.count("Опечатка в названии") == 1
    assert "Тпйо в названии" not in Lastfm.scrobbled

    # A play reported a moment ago shows within the page's next poll, without a reload.
    report("Линия жизни", int(time.time()))
    assert browser.wait_for("[...document.querySelectorAll('#plays tbody tr')].some(r => "
                            "r.children[3].textContent === 'Линия жизни' && /Playing/.test(r.textContent))", 5)
    assert browser.evaluate("document.querySelectorAll('#chart rect').length") >= 1
    assert browser.wait_for("document.getElementById('log').textContent.includes('Now playing: Сплин - Линия жизни')")
    browser.evaluate("document.getElementById('open-log-folder').click()")
    assert wait_for(lambda: len(opened_lines(opened)) == 2, 10), opened_lines(opened)
    log_folder = os.path.join(desktop.home, ".local", "state", "wrenlet_popup")
    assert opened_lines(opened)[1] in (log_folder, "file://" + log_folder)  # the opener's %u: a path or an address
    log_file = os.path.join(log_folder, "wrenlet_popup.log")
    assert "Now playing: Сплин - Линия жизни" in open(log_file, encoding="utf-8").read()

    # Every control has a name a screen reader reads out.
    unnamed = browser.evaluate("[...document.querySelectorAll('button, input')].filter(e => !(e.textContent.trim() || "
                               "e.getAttribute('aria-label') || (e.labels && e.labels.length))).length")
    assert unnamed == 0
    if shots:
        os.makedirs(shots, exist_ok=True)
        browser.screenshot(os.path.join(shots, "window-light.png"))
        browser.prefer_dark(True)
        time.sleep(0.3)
        browser.screenshot(os.path.join(shots, "window-dark.png"))
        browser.prefer_dark(False)

    # The spent address, in a browser without the session, shows only how to open the window.
    other = Browser()
    try:
        other.navigate(address)
        assert "notification area" in other.evaluate("document.body.textContent")
        assert other.evaluate("document.querySelectorAll('script').length") == 0
        other.navigate("http://127.0.0.1:5000/app/")
        assert "Open Wrenlet Popup" in other.evaluate("document.body.textContent")
        status = other.evaluate("fetch('/app/api/plays').then(r => r.status)")
        assert status == 403
    finally:
        other.close()


def open_window(desktop, item, browser, opened):
    before = len(opened_lines(opened))
    desktop.watcher.click(item, "Open Wrenlet Popup")
    assert wait_for(lambda: len(opened_lines(opened)) > before, 10), "the tray row opened nothing"
    browser.navigate(opened_lines(opened)[-1])
    assert browser.evaluate("location.href") == "http://127.0.0.1:5000/app/"


def settings_file(desktop):
    with open(desktop.config_path, encoding="utf-8") as f:
        return json.load(f)


def test_settings_in_the_window(window):
    desktop, item, browser, opened = window
    shots = os.environ.get("WRENLET_SCREENSHOTS")
    open_window(desktop, item, browser, opened)
    assert browser.wait_for("document.querySelector('input[value=\"30s\"]').checked")

    # "Do not disturb" switched in the window: config.json and the tray's check follow.
    browser.evaluate("document.querySelector('input[data-setting=\"do_not_disturb\"]').click()")
    assert wait_for(lambda: settings_file(desktop).get("do_not_disturb") is True, 10)
    dnd = lambda: next(r for r in desktop.watcher.menu(item) if r["label"] == "Do not disturb")["toggle"]
    assert wait_for(lambda: dnd() == 1, 10), dnd()
    browser.evaluate("document.querySelector('input[value=\"half_or_4min\"]').click()")
    assert wait_for(lambda: settings_file(desktop).get("scrobble_point") == "half_or_4min", 10)

    # A token with a space inside is refused in words; the real one, spaces around it, is checked
    # with ListenBrainz, and its line comes into the tray.
    browser.evaluate("(() => { const f = document.getElementById('listenbrainz-form'); f.token.value = 'lb e2e';"
                     " f.requestSubmit(); })()")
    assert browser.wait_for("/no spaces/.test(document.getElementById('settings-message').textContent)")
    browser.evaluate("(() => { const f = document.getElementById('listenbrainz-form'); f.token.value = "
                     f"' {ListenbrainzStandIn.TOKEN} '; f.requestSubmit(); }})()")
    assert browser.wait_for("/signed in to ListenBrainz as lena/.test("
                            "document.getElementById('settings-message').textContent)", 15)
    assert wait_for(lambda: "ListenBrainz: connected as lena" in [r["label"] for r in desktop.watcher.menu(item)], 10)
    stored = open(desktop.config_path, encoding="utf-8").read()
    assert ListenbrainzStandIn.TOKEN not in stored or "wrenlet-protected" not in stored  # sealed where a keyring is
    assert browser.evaluate("document.body.textContent").count(ListenbrainzStandIn.TOKEN) == 0
    if shots:
        os.makedirs(shots, exist_ok=True)
        browser.evaluate("document.getElementById('settings-heading').scrollIntoView()")
        browser.screenshot(os.path.join(shots, "window-settings.png"))

    # Last.fm switched off: its tray line goes, and a play reported now is neither sent to it nor
    # kept for it.
    browser.evaluate("document.querySelector('input[data-setting=\"scrobble_to_lastfm\"]').click()")
    assert wait_for(lambda: settings_file(desktop).get("scrobble_to_lastfm") is False, 10)
    labels = lambda: [r["label"] for r in desktop.watcher.menu(item)]
    assert wait_for(lambda: not any(label.startswith("Last.fm") for label in labels()), 10), labels()
    posts_before = len(Lastfm.scrobbled)
    report("Не для Last.fm", int(time.time()) - 3600)
    time.sleep(2)
    assert len(Lastfm.scrobbled) == posts_before
    assert "Не для Last.fm" not in queued_tracks(desktop)
    assert browser.wait_for("document.querySelector('#card-lastfm .state').textContent === 'Off'")
    browser.evaluate("document.querySelector('input[data-setting=\"scrobble_to_lastfm\"]').click()")
    assert wait_for(lambda: any(label.startswith("Last.fm") for label in labels()), 10), labels()

    # A reload shows what was saved.
    browser.navigate("http://127.0.0.1:5000/app/")
    assert browser.wait_for("document.querySelector('input[data-setting=\"do_not_disturb\"]').checked")
    assert browser.evaluate("document.querySelector('input[value=\"half_or_4min\"]').checked")
    assert browser.wait_for("/signed in as lena/.test(document.getElementById('listenbrainz-state').textContent)")


def test_signing_in_to_lastfm_from_the_window(window):
    desktop, item, browser, opened = window
    open_window(desktop, item, browser, opened)
    assert browser.wait_for("/Not signed in/.test(document.getElementById('lastfm-state').textContent)")
    browser.evaluate("document.getElementById('lastfm-sign-in').click()", gesture=True)
    # The approval page opens in a tab of its own; the person approves there.
    tab = wait_for(lambda: [t for t in browser.targets() if t.get("url", "").startswith(
        desktop.env["WRENLET_LASTFM_AUTH_PAGE"])], 15)
    assert tab, browser.targets()
    assert "token=e2e-token" in tab[0]["url"] and "api_key=" in tab[0]["url"]
    assert wait_for(lambda: "e2e-token" in Lastfm.approved, 10), "the approval page was not reached"
    # Back in the window's tab (hidden while the other one was in front, it asked nothing).
    browser.send("Page.bringToFront")
    assert browser.wait_for("/Signed in as web-ann/.test(document.getElementById('lastfm-state').textContent)", 20)
    assert browser.wait_for("document.querySelector('#card-lastfm .state').textContent === 'Connected as web-ann'", 10)
    stored = settings_file(desktop)["lastfm"]
    assert stored["auth_token"] == "" and stored["username"] == "web-ann"
    assert stored["session_key"] in ("web-session-key",) or stored["session_key"].startswith("wrenlet-protected:")
    assert wait_for(lambda: "Last.fm: connected as web-ann" in [r["label"] for r in desktop.watcher.menu(item)], 10)

    browser.evaluate("document.getElementById('lastfm-sign-out').click()")
    assert browser.wait_for("/Not signed in/.test(document.getElementById('lastfm-state').textContent)", 10)
    assert settings_file(desktop)["lastfm"]["session_key"] == ""


def test_the_window_in_russian_and_the_language_changed_in_it(window):
    desktop, item, browser, opened = window
    shots = os.environ.get("WRENLET_SCREENSHOTS")
    call("POST", "/companion/import-lastfm", {"api_key": "a" * 32, "api_secret": "b" * 32,
                                              "session_key": "imported-session", "username": "ann"})
    # Chosen in the settings: the tray and the window say it in Russian from then on.
    open_window(desktop, item, browser, opened)
    browser.evaluate("(() => { const s = document.getElementById('language'); s.value = 'ru';"
                     " s.dispatchEvent(new Event('change')); })()")
    assert wait_for(lambda: settings_file(desktop).get("language") == "ru", 10)
    assert browser.wait_for("document.getElementById('status-heading').textContent === 'Состояние'", 10)
    assert browser.evaluate("document.documentElement.lang") == "ru"
    assert browser.wait_for("document.querySelector('#card-lastfm .state').textContent === 'Подключено (ann)'", 10)
    labels = lambda: [r["label"] for r in desktop.watcher.menu(item)]
    assert wait_for(lambda: labels()[0] == "Открыть Wrenlet Popup", 10), labels()
    assert "Last.fm: подключено (ann)" in labels() and "Выход" in labels()
    report("Кукушка", int(time.time()) - 3600)
    assert browser.wait_for("/Отправлено/.test(document.querySelector('#plays tbody').textContent)", 20)
    assert browser.evaluate("document.getElementById('lastfm-sign-out').textContent") == "Выйти"
    assert "1 прослушивание" in browser.evaluate("document.getElementById('chart-summary').textContent")
    if shots:
        os.makedirs(shots, exist_ok=True)
        browser.screenshot(os.path.join(shots, "window-ru.png"))
    # And back to English.
    browser.evaluate("(() => { const s = document.getElementById('language'); s.value = 'en';"
                     " s.dispatchEvent(new Event('change')); })()")
    assert browser.wait_for("document.getElementById('status-heading').textContent === 'Status'", 10)
    assert wait_for(lambda: labels()[0] == "Open Wrenlet Popup", 10), labels()


def test_updates_in_place_undo_covers_and_the_tray_shown_live(window):
    """The page as it is used for a while: a cover shown from the companion (the browser never
    asks the cover host), the focus kept on a play's button while other plays arrive, "Remove"
    taken back with "Undo" and carried out after ten seconds, and the tray's "Do not disturb"
    shown in the page within two seconds."""
    desktop, item, browser, opened = window
    red = desktop_module.png(16, 16, (230, 20, 30))
    asked = []

    class CoverHost(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.append((self.path, self.headers.get("User-Agent", "")))
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(red)))
            self.end_headers()
            self.wfile.write(red)

        def log_message(self, *args):
            pass

    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), CoverHost) as host:
        threading.Thread(target=host.serve_forever, daemon=True).start()
        now = int(time.time())
        status, _ = call("POST", "/track", {"artist": "Сплин", "track": "С обложкой", "started_at": now - 3600,
                                             "duration": 200, "cover_url": f"http://127.0.0.1:{host.server_port}/red.png"})
        assert status == 200
        report("Второй", now - 3000)
        open_window(desktop, item, browser, opened)
        row = "[...document.querySelectorAll('#plays tbody tr')].find(r => r.children[3].textContent === '{}')"
        # The row may not be drawn yet when first asked.
        cover = f"(() => {{ const r = {row.format('С обложкой')}; return r ? r.querySelector('td.cover img') : null; }})()"
        assert browser.wait_for(f"(({cover}) || {{}}).naturalWidth === 16", 10), browser.evaluate(
            f"String(({row.format('С обложкой')} || {{}}).innerHTML)")
        assert browser.evaluate(f"{cover}.getAttribute('src')").startswith("/app/covers/")
        assert len(asked) == 1 and "Chrome" not in asked[0][1], asked  # the companion's one fetch
        host.shutdown()

    # The focus stays on "Remove" while new plays come in and the list is drawn again.
    browser.evaluate(f"[...{row.format('Второй')}.querySelectorAll('button')].find(b => b.textContent === 'Remove')"
                     ".focus()")
    for track in ("Третий", "Четвёртый"):
        report(track, int(time.time()) - 2000)
        assert browser.wait_for(f"!!{row.format(track)}", 10), track
    assert browser.evaluate("document.activeElement.textContent") == "Remove"
    assert browser.evaluate("document.activeElement.closest('tr').children[3].textContent") == "Второй"

    # "Remove" waits with "Undo"; undone, the play stays queued.
    press(browser, "Второй", "Remove")
    assert browser.wait_for("document.activeElement.textContent === 'Undo'", 5)
    press(browser, "Второй", "Undo")
    assert browser.wait_for("document.activeElement.textContent === 'Remove'", 5)
    time.sleep(11)
    assert "Второй" in queued_tracks(desktop)
    press(browser, "Второй", "Remove")
    assert wait_for(lambda: "Второй" not in queued_tracks(desktop), 15), queued_tracks(desktop)
    assert browser.wait_for(f"/Removed/.test({row.format('Второй')}.textContent)", 5)

    # The tray's switch, seen by the open page within two seconds.
    box = "document.querySelector('input[data-setting=do_not_disturb]').checked"
    assert browser.evaluate(box) is False
    desktop.watcher.click(item, "Do not disturb")
    assert browser.wait_for(box, 2), "the tray's Do not disturb did not show in the window"

    # The program ends and starts again: the open tab says so, then carries on by itself with
    # the session it had, without a reload.
    desktop.process.terminate()
    desktop.process.wait(15)
    assert browser.wait_for("document.getElementById('connection').textContent.includes('not answering')", 10)
    desktop.start()

    def healthy():
        try:
            return call("GET", "/health")[0] == 200
        except OSError:
            return False
    assert wait_for(healthy, 15)
    assert browser.wait_for("document.getElementById('connection').textContent === '' && "
                            "!!document.querySelector('#plays tbody tr')", 15), browser.evaluate("document.body.textContent")
    assert browser.evaluate("performance.getEntriesByType('navigation')[0].type") == "navigate"
    assert browser.evaluate("!document.querySelector('p.closed')")


def test_a_rule_made_in_the_window_takes_the_next_play(window):
    """An edit rule and a block rule written in the page's forms, tried on the plays first, apply
    to the next plays: Last.fm gets the edited title and never the blocked artist."""
    desktop, item, browser, opened = window
    import_session()
    now = int(time.time())
    report("Сплин (Remastered 2011)", now - 4000)
    assert wait_for(lambda: "Сплин (Remastered 2011)" in Lastfm.scrobbled, 30), Lastfm.scrobbled
    open_window(desktop, item, browser, opened)
    assert browser.wait_for("!!document.getElementById('rules-add-edit')")

    def fill_form(values, checks=()):
        for name, value in values.items():
            browser.evaluate(f"document.querySelector('form.rule-form').elements[{json.dumps(name)}].value = "
                             f"{json.dumps(value)}")
        for name in checks:
            browser.evaluate(f"document.querySelector('form.rule-form').elements[{json.dumps(name)}].checked = true")

    browser.evaluate("document.getElementById('rules-add-edit').click()")
    assert browser.wait_for("!!document.querySelector('form.rule-form')")
    assert browser.evaluate("document.activeElement.name") == "name"
    fill_form({"name": "Remasters", "field": "title", "find": r"\s*\(Remastered( \d{4})?\)", "replace": ""}, ["regex"])
    browser.evaluate("document.querySelector('form.rule-form .try').click()")
    assert browser.wait_for("/It would change 1 of the/.test(document.querySelector('.try-result').textContent)", 10), \
        browser.evaluate("document.querySelector('.try-result').textContent")
    assert "Сплин — Сплин (Remastered 2011) → Сплин — Сплин" in browser.evaluate("document.querySelector('.try-result').textContent")
    browser.evaluate("document.querySelector('form.rule-form').requestSubmit()")
    assert browser.wait_for("document.querySelectorAll('#rules-list li').length === 1 && "
                            "!document.querySelector('form.rule-form')", 10)

    browser.evaluate("document.getElementById('rules-add-block').click()")
    assert browser.wait_for("!!document.querySelector('form.rule-form')")
    fill_form({"name": "No talk", "field": "artist", "match": "radio talk"})
    browser.evaluate("document.querySelector('form.rule-form').requestSubmit()")
    assert browser.wait_for("document.querySelectorAll('#rules-list li').length === 2", 10)
    # A pattern that does not compile is refused with its position, and nothing changes.
    browser.evaluate("document.getElementById('rules-add-edit').click()")
    fill_form({"find": "(feat"}, ["regex"])
    browser.evaluate("document.querySelector('form.rule-form').requestSubmit()")
    assert browser.wait_for("/at 5: missing closing parenthesis/.test(document.getElementById('rules-message').textContent)", 10)
    assert browser.evaluate("document.querySelectorAll('#rules-list li').length") == 2

    report("Линия жизни (Remastered)", now - 3000)
    status, _ = call("POST", "/track", {"artist": "Radio Talk", "track": "Утро", "started_at": now - 2900, "duration": 200})
    assert status == 200
    assert wait_for(lambda: "Линия жизни" in Lastfm.scrobbled, 30), Lastfm.scrobbled
    time.sleep(1)
    assert "Линия жизни (Remastered)" not in Lastfm.scrobbled and "Утро" not in Lastfm.scrobbled, Lastfm.scrobbled
    assert browser.wait_for("[...document.querySelectorAll('#plays tbody tr')].some(r => r.children[3].textContent === 'Утро'"
                            " && /Blocked/.test(r.textContent) && /No talk/.test(r.textContent))", 10)
    assert browser.wait_for("[...document.querySelectorAll('#plays tbody tr')].some(r => "
                            "r.children[3].textContent === 'Линия жизни' && /edited by Remasters/.test(r.textContent))", 10)
    rules = json.load(open(os.path.join(os.path.dirname(desktop.config_path), "rules.json"), encoding="utf-8"))
    assert [r["name"] for r in rules["edits"]] == ["Remasters"] and rules["blocks"][0]["match"] == "radio talk", rules

    # The diary's search: typed into the field, its count, and kept in the page's address.
    browser.evaluate("(() => { const q = document.querySelector('#plays-filter [name=q]'); q.value = 'ЛИНИ';"
                     " q.dispatchEvent(new Event('input', {bubbles: true})); })()")
    assert browser.wait_for("document.getElementById('plays-count').textContent === '1 play found'", 10), \
        browser.evaluate("document.getElementById('plays-count').textContent")
    assert browser.evaluate("[...document.querySelectorAll('#plays tbody tr')].map(r => r.children[3].textContent)") == \
        ["Линия жизни"]
    assert browser.evaluate("location.search") == "?q=%D0%9B%D0%98%D0%9D%D0%98"
