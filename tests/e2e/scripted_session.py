#!/usr/bin/env python3
"""A scripted extension session against the real executable and local Last.fm and
ListenBrainz stand-ins.

The extension sends heartbeats, imports credentials, reports a live track and a historical
one. The historical play must reach both targets at once, the live one once it has played
30 s; the ListenBrainz token, written by hand into config.json, never reaches the log.
"""
import http.server
import json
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


class LastfmStandIn(http.server.BaseHTTPRequestHandler):
    """Records every call; answers "Service Offline" while `accepting` is cleared."""
    posts = []
    lock = threading.Lock()
    accepting = threading.Event()
    accepting.set()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        with LastfmStandIn.lock:
            LastfmStandIn.posts.append({k: v[0] for k, v in form.items()})
        if LastfmStandIn.accepting.is_set():
            body = b'{"scrobbles":{"@attr":{"accepted":1,"ignored":0}}}'
        else:
            body = b'{"error":11,"message":"Service Offline"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ListenbrainzStandIn(http.server.BaseHTTPRequestHandler):
    """validate-token names "lena" for TOKEN; submit-listens records each listen by type."""
    TOKEN = "lb-e2e-token-0123456789"
    listens = []
    lock = threading.Lock()

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorised(self):
        if self.headers.get("Authorization") == "Token " + self.TOKEN:
            return True
        self.answer(401, {"code": 401, "error": "Invalid authorization token."})
        return False

    def do_GET(self):
        if self.authorised():
            self.answer(200, {"code": 200, "valid": True, "user_name": "lena"})

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        if not self.authorised():
            return
        with ListenbrainzStandIn.lock:
            for listen in body["payload"]:
                ListenbrainzStandIn.listens.append((body["listen_type"], listen["track_metadata"]["track_name"]))
        self.answer(200, {"status": "ok"})

    def log_message(self, *args):
        pass


def listens():
    with ListenbrainzStandIn.lock:
        return list(ListenbrainzStandIn.listens)


def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(BASE + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def scrobbled_tracks():
    with LastfmStandIn.lock:
        posts = list(LastfmStandIn.posts)
    tracks = []
    for post in posts:
        if post.get("method") != "track.scrobble":
            continue
        tracks += [v for k, v in post.items() if k == "track" or k.startswith("track[")]
    return tracks


def start_heartbeats():
    """Pings like the extension every 5 s until the returned event is set."""
    stop = threading.Event()

    def heartbeats():
        while not stop.is_set():
            call("POST", "/extension/ping", {"client_name": "e2e"})
            stop.wait(5)

    threading.Thread(target=heartbeats, daemon=True).start()
    return stop


def import_credentials():
    """Hands the companion Last.fm credentials as the extension does ("SESSION" and "s" * 32
    are the secrets that must never show)."""
    status, body = call("POST", "/companion/import-lastfm",
                        {"source": "e2e", "api_key": "k" * 32, "api_secret": "s" * 32,
                         "username": "ann", "session_key": "SESSION"})
    assert status == 200 and '"imported":true' in body, body


def wait_for(condition, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def main():
    stand_in = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LastfmStandIn)
    threading.Thread(target=stand_in.serve_forever, daemon=True).start()
    lb_stand_in = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ListenbrainzStandIn)
    threading.Thread(target=lb_stand_in.serve_forever, daemon=True).start()
    work = tempfile.mkdtemp(prefix="wrenlet-e2e-")
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700)
    # The program lives in the notification area: it needs a display and a session bus.
    display = desktop.Display()
    bus = desktop.SessionBus()
    env = dict(os.environ, APPDATA=os.path.join(work, "app"), XDG_RUNTIME_DIR=runtime, HOME=work,
               DISPLAY=display.name, DBUS_SESSION_BUS_ADDRESS=bus.address, NO_AT_BRIDGE="1",
               GSETTINGS_BACKEND="memory",
               WRENLET_LASTFM_API_ROOT=f"http://127.0.0.1:{stand_in.server_port}/2.0/",
               WRENLET_LISTENBRAINZ_API_ROOT=f"http://127.0.0.1:{lb_stand_in.server_port}")
    env.pop("XDG_CONFIG_HOME", None)
    # The user puts the token into config.json by hand.
    os.makedirs(os.path.join(work, "app", "wrenlet_popup"))
    with open(os.path.join(work, "app", "wrenlet_popup", "config.json"), "w") as config:
        json.dump({"lastfm": {"api_key": "", "api_secret": "", "username": "", "password": ""},
                   "listenbrainz": {"token": ListenbrainzStandIn.TOKEN}}, config)
    log = open(os.path.join(work, "companion.log"), "w+")
    app = desktop.spawn([sys.argv[1]], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        if not wait_for(lambda: "Listening on" in open(log.name).read(), 30):
            raise SystemExit("the companion did not start")
        status, health = call("GET", "/health")
        assert status == 200 and '"extension_connected":false' in health, health

        stop = start_heartbeats()
        import_credentials()

        now = int(time.time())
        status, body = call("POST", "/track", {"artist": "Live Artist", "track": "Live Track",
                                               "started_at": now})
        assert status == 200 and '"new_track":true' in body, body
        status, body = call("POST", "/track", {"artist": "Old Artist", "track": "Old Track",
                                               "started_at": now - 600})
        assert status == 200 and '"new_track":false' in body, body

        assert wait_for(lambda: "Old Track" in scrobbled_tracks(), 10), "the historical play was not sent"
        assert wait_for(lambda: ("import", "Old Track") in listens(), 10), "the historical listen was not sent"
        assert ("playing_now", "Live Track") in listens(), listens()
        assert "Live Track" not in scrobbled_tracks(), "the live play was sent too early"
        assert wait_for(lambda: "Live Track" in scrobbled_tracks(), 45), "the live play was not sent"
        # The stand-in records the request before its answer reaches the companion and is logged.
        assert wait_for(lambda: "SCROBBLE OK => artist='Live Artist'" in open(log.name).read(), 10), \
            "the accepted live play was not logged"
        assert wait_for(lambda: ("single", "Live Track") in listens(), 10), "the live listen was not sent"
        stop.set()
        output = open(log.name).read()
        timed = [listen for listen in listens() if listen[0] != "playing_now"]
        assert sorted(timed) == [("import", "Old Track"), ("single", "Live Track")], timed
        for line in ("[EXTENSION] connected via ping", "[COMPANION_IMPORT] source='e2e' username='ann'",
                     "Now playing: Live Artist - Live Track", "historical flush started, flushed=1",
                     "[SCROBBLE_WORKER] SCROBBLE OK => artist='Live Artist' track='Live Track'"):
            assert line in output, f"missing log line: {line}\n{output}"
        assert "SESSION" not in output and "s" * 32 not in output, "a secret reached the log"
        assert ListenbrainzStandIn.TOKEN not in output, "the ListenBrainz token reached the log"
        assert "[LISTENBRAINZ] signed in as lena" in output, output
        print("scripted session: 1 passed, 0 failed")
    finally:
        app.send_signal(signal.SIGTERM)
        app.wait(timeout=10)
        stand_in.shutdown()
        lb_stand_in.shutdown()
        bus.close()
        display.close()


if __name__ == "__main__":
    main()
