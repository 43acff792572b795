#!/usr/bin/env python3
"""Durability under kills: the real executable is killed (SIGKILL) at random moments while
historical plays are posted and a slow Last.fm stand-in takes batches.

After each kill the plays database must open, and every play the program acknowledged must be
either queued in it or already received by the stand-in. Plays the stand-in received more than
once are counted apart from lost ones. Run by hand (not in CI):

    bench/kill_loop.py build/default/wrenlet_popup [kills]
"""
import collections
import contextlib
import http.server
import json
import os
import random
import signal
import socketserver
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import desktop  # noqa: E402

BINARY = sys.argv[1]
KILLS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
BASE = "http://127.0.0.1:5000"

received = collections.Counter()
received_lock = threading.Lock()


class SlowLastfm(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        form = urllib.parse.parse_qs(self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode())
        time.sleep(random.uniform(0.05, 0.6))  # slow, so kills land mid-request too
        with received_lock:
            for key, values in form.items():
                if key.startswith("track["):
                    index = key[len("track["):-1]
                    received[(values[0], form["timestamp[" + index + "]"][0])] += 1
        body = b'{"scrobbles":{"@attr":{"accepted":1,"ignored":0}}}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a killed companion hangs up mid-answer: expected here


def post_track(title, started_at):
    body = json.dumps({"artist": "Kill Loop", "track": title, "started_at": started_at}).encode()
    request = urllib.request.Request(BASE + "/track", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=5) as response:
        return response.status


def queued(folder):
    """(title, timestamp) of every play waiting for Last.fm; None when the database cannot be read."""
    path = os.path.join(folder, "plays.sqlite3")
    if not os.path.exists(path):
        return set()
    try:
        with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)) as db:
            return {(track, str(when)) for track, when in
                    db.execute("SELECT track, timestamp FROM queue WHERE target = 'lastfm'")}
    except sqlite3.DatabaseError:
        return None


def wait_for_health(limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with urllib.request.urlopen(BASE + "/health", timeout=1):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def main():
    lastfm = Server(("127.0.0.1", 0), SlowLastfm)
    threading.Thread(target=lastfm.serve_forever, daemon=True).start()
    work = tempfile.mkdtemp(prefix="wrenlet-kill-")
    folder = os.path.join(work, "wrenlet_popup")
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"lastfm": {"api_key": "k" * 32, "api_secret": "s" * 32, "username": "", "password": "",
                              "session_key": "SK"}}, f)
    display = desktop.Display()
    env = dict(os.environ, APPDATA=work, HOME=work, DISPLAY=display.name, NO_AT_BRIDGE="1",
               WRENLET_LASTFM_API_ROOT=f"http://127.0.0.1:{lastfm.server_port}/2.0/")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("XDG_CONFIG_HOME", None)

    acknowledged = set()
    counter = 0
    unparseable = 0
    started = int(time.time()) - 3600
    for kill in range(KILLS):
        child = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_health():
            sys.exit("the companion did not start")
        deadline = time.monotonic() + random.uniform(0.1, 1.0)
        while time.monotonic() < deadline:
            counter += 1
            title = f"play {counter}"
            try:
                if post_track(title, started + counter) == 200:
                    acknowledged.add((title, str(started + counter)))
            except OSError:
                pass
            time.sleep(random.uniform(0.01, 0.05))
        child.send_signal(signal.SIGKILL)
        child.wait()
        stored = queued(folder)
        if stored is None:
            unparseable += 1
            stored = set()
        with received_lock:
            delivered = set(received)
        missing = acknowledged - stored - delivered
        if missing:
            print(f"kill {kill + 1}: {len(missing)} acknowledged plays neither stored nor delivered")
    # Let the last backlog go out, then count.
    child = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_health()
    for _ in range(200):
        post_track("final nudge", started)  # a historical play starts a flush pass
        time.sleep(0.5)
        if queued(folder) == set():
            break
    child.send_signal(signal.SIGTERM)
    child.wait()
    acknowledged.add(("final nudge", str(started)))
    with received_lock:
        lost = acknowledged - set(received)
        twice = sum(1 for n in received.values() if n > 1)
    print(f"kills={KILLS} acknowledged={len(acknowledged)} lost={len(lost)} delivered_twice={twice} "
          f"unreadable_databases={unparseable}")


if __name__ == "__main__":
    main()
