#!/usr/bin/env python3
"""The program ended with a scrobble on its way: SIGTERM waits for the answer and leaves nothing
in doubt; an answer slower than the wait leaves the play in doubt, and the next start asks Last.fm
(user.getRecentTracks) instead of sending it a second time."""
import http.server
import contextlib
import json
import sqlite3
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import desktop

BASE = "http://127.0.0.1:5000"


class Profile(http.server.BaseHTTPRequestHandler):
    """Keeps what it accepted; holds each scrobble's answer for `hold` seconds after taking it."""
    protocol_version = "HTTP/1.1"
    accepted = []  # (track, timestamp)
    hold = 0.0
    took = threading.Event()
    lock = threading.Lock()

    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        method = query.get("method", [""])[0]
        if method == "user.getInfo":
            self.answer({"user": {"name": "ann"}})
            return
        low, high = int(query["from"][0]), int(query["to"][0])
        with Profile.lock:
            tracks = [{"artist": {"#text": "Artist"}, "name": t, "date": {"uts": str(ts)}}
                      for t, ts in Profile.accepted if low <= ts <= high]
        self.answer({"recenttracks": {"track": tracks, "@attr": {"totalPages": "1"}}})

    def do_POST(self):
        form = urllib.parse.parse_qs(self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode())
        plays = []
        for key, values in form.items():
            if key.startswith("track["):
                index = key[len("track["):-1]
                plays.append((values[0], int(form["timestamp[" + index + "]"][0])))
        with Profile.lock:
            Profile.accepted.extend(plays)
        Profile.took.set()
        time.sleep(Profile.hold)
        try:
            self.answer({"scrobbles": {"@attr": {"accepted": len(plays), "ignored": 0}}})
        except OSError:
            pass  # the program is gone

    def log_message(self, *args):
        pass


def post(path, fields):
    request = urllib.request.Request(BASE + path, data=json.dumps(fields).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.status


def open_marks(folder):
    """Plays whose last delivery mark says "sending": in doubt."""
    path = os.path.join(folder, "plays.sqlite3")
    if not os.path.exists(path):
        return set()
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)) as db:
        rows = db.execute("SELECT track, timestamp FROM marks WHERE target = 'lastfm' AND mark = 'S'")
        return {(track, when) for track, when in rows}


def start(env, log_path):
    """Starts the program, its output appended to the log; returns once it serves."""
    before = os.path.getsize(log_path) if os.path.exists(log_path) else 0
    log = open(log_path, "a")
    app = desktop.spawn([sys.argv[1]], env=env, stdout=log, stderr=subprocess.STDOUT)
    assert desktop.wait_for(lambda: "Listening on" in open(log_path).read()[before:], 30), \
        "the companion did not start"
    return app


def run_until_term(env, log_path, title, started):
    app = start(env, log_path)
    Profile.took.clear()
    assert post("/track", {"artist": "Artist", "track": title, "started_at": started}) == 200
    assert Profile.took.wait(15), "no scrobble reached the stand-in"
    began = time.monotonic()
    app.send_signal(signal.SIGTERM)
    code = app.wait(timeout=10)
    return code, time.monotonic() - began


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Profile)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    work = tempfile.mkdtemp(prefix="wrenlet-quiet-end-")
    folder = os.path.join(work, "wrenlet_popup")
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"lastfm": {"api_key": "k" * 32, "api_secret": "s" * 32, "username": "", "password": "",
                              "session_key": "SK"}}, f)
    display = desktop.Display(compositor=False)
    bus = desktop.SessionBus()
    env = desktop.session_env(display, bus.address)
    env.update(APPDATA=work, WRENLET_LASTFM_API_ROOT=f"http://127.0.0.1:{server.server_port}/2.0/")
    log_path = os.path.join(work, "companion.log")
    try:
        now = int(time.time())
        # An answer within the wait: written down before the end, nothing in doubt.
        Profile.hold = 0.8
        code, took = run_until_term(env, log_path, "Quick", now - 600)
        assert code == 0, code
        assert took >= 0.5, f"ended {took:.2f} s after SIGTERM, before the answer came"
        assert open_marks(folder) == set(), open_marks(folder)
        assert Profile.accepted == [("Quick", now - 600)], Profile.accepted

        # An answer slower than the wait: the end comes anyway, the play is in doubt...
        Profile.hold = 6.0
        code, took = run_until_term(env, log_path, "Slow", now - 500)
        assert code == 0 and took < 4.5, (code, took)
        assert open_marks(folder) == {("Slow", now - 500)}, open_marks(folder)
        assert "[EXIT] requests still on their way are left in doubt" in open(log_path).read()

        # ...and the next start asks Last.fm, which has it: not sent again.
        Profile.hold = 0.0
        app = start(env, log_path)
        try:
            # Any pass over the backlog settles the doubt first; a historical play starts one.
            assert post("/track", {"artist": "Artist", "track": "Nudge", "started_at": now - 400}) == 200
            assert desktop.wait_for(lambda: "in doubt, Last.fm has it => artist='Artist' track='Slow'"
                                    in open(log_path).read(), 30), open(log_path).read()
            assert desktop.wait_for(lambda: open_marks(folder) == set(), 10), open_marks(folder)
        finally:
            app.send_signal(signal.SIGTERM)
            app.wait(timeout=10)
        assert desktop.wait_for(lambda: ("Nudge", now - 400) in Profile.accepted, 10), Profile.accepted
        assert sorted(Profile.accepted) == [("Nudge", now - 400), ("Quick", now - 600), ("Slow", now - 500)], \
            Profile.accepted
        print("quiet end: 1 passed, 0 failed")
    finally:
        server.shutdown()
        bus.close()
        display.close()


if __name__ == "__main__":
    main()
