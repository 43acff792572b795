#!/usr/bin/env python3
"""Durability of plays across failures, restarts and kills, and memory under an endless answer.

Rounds of a real session against the real executable: live plays (each played past 30 s, then
replaced by the next track) and historical plays, while a Last.fm stand-in and a ListenBrainz
stand-in fail at random, each on its own (errors, stalls of a few seconds, slow answers, rate
limits, and answers lost after the stand-in kept the plays). Each round ends with SIGKILL or
SIGTERM at a random moment, and in a quarter of the rounds the kill lands exactly between the
stand-in keeping a batch and its answer; the program is started again. Now and then the Last.fm
stand-in keeps a batch and closes the connection without answering (a crash of the server, or a
link that broke after the request arrived). While the rounds run, the window's actions are used as
a user would: "Remove" and "Correct" on waiting plays at either target, counted by their answers
(a removed play must never arrive, a corrected one only under its new name). Every fsync and fdatasync
takes 50-400 ms (bench/slow_fsync.c, preloaded) as on a loaded disk. The Last.fm stand-in answers
user.getRecentTracks with what it kept, as Last.fm does. At the end the backlogs are let out and
every play the program acknowledged is looked up at each stand-in: lost, delivered once, or
twice; the plays found in doubt after a kill and how each was settled are counted from the log.

Then the stand-in answers with an endless body, and the program's peak memory is read while
it tries to scrobble through it. Run by hand (not in CI):

    /usr/bin/python3 bench/durability.py build/default/wrenlet_popup [rounds]
"""
import collections
import http.server
import contextlib
import json
import sqlite3
import os
import random
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import desktop  # noqa: E402
from tray_watcher import Watcher  # noqa: E402

BINARY = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
BASE = "http://127.0.0.1:5000"

received = collections.Counter()
listened = collections.Counter()
lock = threading.Lock()
TOKEN = "durability-token"
mode = {"endless": False}
# The program to kill the moment the stand-in has kept the next batch, before it answers.
kill_on_commit = {"child": None, "done": 0}


class FlakyLastfm(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # user.getInfo, user.getRecentTracks
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        if query.get("method", [""])[0] == "user.getInfo":
            self.answer(200, b'{"user":{"name":"dura"}}')
            return
        low, high = int(query["from"][0]), int(query["to"][0])
        time.sleep(random.uniform(0.2, 3))  # a slow look-up: the window's actions land meanwhile
        with lock:
            tracks = [{"artist": {"#text": "Durability"}, "name": title, "date": {"uts": when}}
                      for (title, when) in received if low <= int(when) <= high]
        self.answer(200, json.dumps({"recenttracks": {"track": tracks, "@attr": {"totalPages": "1"}}}).encode())

    def do_POST(self):
        form = urllib.parse.parse_qs(self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode())
        if mode["endless"]:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            chunk = b" " * 65536
            try:
                for _ in range(200000):  # ~13 GB, far past any sane answer
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        roll = random.random()
        if roll < 0.1:
            time.sleep(random.uniform(2, 5))  # a stall the program waits out
        else:
            time.sleep(random.uniform(0.02, 0.3))
        if roll < 0.35:
            self.answer(503, b"down for a moment")
            return
        with lock:
            if "track" in form:
                received[(form["track"][0], form["timestamp"][0])] += 1
            for key, values in form.items():
                if key.startswith("track["):
                    index = key[len("track["):-1]
                    received[(values[0], form["timestamp[" + index + "]"][0])] += 1
            child, kill_on_commit["child"] = kill_on_commit["child"], None
        if child is not None:
            # Kept, and the program dies before it reads a word of the answer.
            child.send_signal(signal.SIGKILL)
            kill_on_commit["done"] += 1
            self.close_connection = True
            return
        if roll > 0.96:
            self.answer(502, b"<html>bad gateway</html>")  # kept, but the answer is lost on the way
            return
        if roll > 0.92:
            self.close_connection = True  # kept, and the connection closes without a word
            return
        self.answer(200, b'{"scrobbles":{"@attr":{"accepted":1,"ignored":0}}}')

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class FlakyListenbrainz(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # validate-token
        self.answer(200, json.dumps({"code": 200, "valid": True, "user_name": "dura"}).encode())

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        if self.headers.get("Authorization") != "Token " + TOKEN:
            self.answer(401, b'{"code":401,"error":"Invalid authorization token."}')
            return
        if body["listen_type"] == "playing_now":
            self.answer(200, b'{"status":"ok"}')
            return
        roll = random.random()
        time.sleep(random.uniform(2, 5) if roll < 0.1 else random.uniform(0.02, 0.3))
        if roll < 0.3:
            self.answer(503, b'{"code":503,"error":"down for a moment"}')
            return
        if roll < 0.4:
            self.answer(429, b'{"code":429,"error":"slow down"}', {"X-RateLimit-Reset-In": "1"})
            return
        with lock:
            for listen in body["payload"]:
                listened[(listen["track_metadata"]["track_name"], str(listen["listened_at"]))] += 1
        self.answer(200, b'{"status":"ok"}')

    def answer(self, status, body, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a killed companion hangs up mid-answer: expected here


def post(path, fields):
    body = json.dumps(fields).encode()
    request = urllib.request.Request(BASE + path, data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.status


class Window:
    """The window's API as its page uses it, with the session the tray's "Open Wrenlet Popup"
    hands the browser."""

    def __init__(self, watcher, opened_file):
        self.watcher, self.opened_file, self.cookie = watcher, opened_file, None

    def open(self):
        self.cookie = None
        item = self.watcher.wait_for_item(20)
        if not item:
            return
        before = self.addresses()
        try:
            self.watcher.click(item, "Open Wrenlet Popup")
        except Exception:  # the tray's menu is not there yet
            return
        end = time.monotonic() + 10
        while time.monotonic() < end and len(self.addresses()) == len(before):
            time.sleep(0.05)
        if len(self.addresses()) == len(before):
            return

        class Keep(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args):
                return None
        try:
            urllib.request.build_opener(Keep).open(self.addresses()[-1], timeout=10)
        except urllib.error.HTTPError as redirect:  # 303 with the cookie
            cookie = redirect.headers.get("Set-Cookie", "")
            self.cookie = cookie.split(";")[0] if cookie else None
        except OSError:
            pass

    def addresses(self):
        return open(self.opened_file).read().split() if os.path.exists(self.opened_file) else []

    def act(self, fields):
        if not self.cookie:
            return None
        request = urllib.request.Request(BASE + "/app/api/plays/action", data=json.dumps(fields).encode(),
                                         method="POST", headers={"Content-Type": "application/json",
                                                                 "Origin": BASE, "Cookie": self.cookie})
        try:
            with urllib.request.urlopen(request, timeout=20) as response:
                return response.status
        except urllib.error.HTTPError as refused:
            return refused.code
        except OSError:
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


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    lastfm = Server(("127.0.0.1", 0), FlakyLastfm)
    threading.Thread(target=lastfm.serve_forever, daemon=True).start()
    listenbrainz = Server(("127.0.0.1", 0), FlakyListenbrainz)
    threading.Thread(target=listenbrainz.serve_forever, daemon=True).start()
    work = tempfile.mkdtemp(prefix="wrenlet-durability-")
    folder = os.path.join(work, "wrenlet_popup")
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"lastfm": {"api_key": "k" * 32, "api_secret": "s" * 32, "username": "", "password": "",
                              "session_key": "SK"}, "listenbrainz": {"token": TOKEN}}, f)
    display = desktop.Display(compositor=False)
    bus = desktop.SessionBus()
    watcher = Watcher(bus.address)
    env = desktop.session_env(display, bus.address)
    env.update(APPDATA=work, WRENLET_LASTFM_API_ROOT=f"http://127.0.0.1:{lastfm.server_port}/2.0/",
               WRENLET_LISTENBRAINZ_API_ROOT=f"http://127.0.0.1:{listenbrainz.server_port}/")
    # The browser: writes down the address the tray asks it to open.
    opened = os.path.join(env["HOME"], "opened.txt")
    opener = os.path.join(env["HOME"], "record-opened")
    with open(opener, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(opener, 0o700)
    os.makedirs(os.path.join(env["HOME"], ".local", "share", "applications"))
    with open(os.path.join(env["HOME"], ".local", "share", "applications", "opener.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Opener\nExec={opener} %u\nMimeType=x-scheme-handler/http;\n")
    os.makedirs(os.path.join(env["HOME"], ".config"))
    with open(os.path.join(env["HOME"], ".config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=opener.desktop\n")
    window = Window(watcher, opened)
    shim = os.path.join(work, "slow_fsync.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_fsync.c"), "-ldl"], check=True)
    env["LD_PRELOAD"] = shim
    log_path = os.path.join(work, "companion.log")
    log = open(log_path, "a")
    start = lambda: desktop.spawn([BINARY], env=env, stdout=log, stderr=subprocess.STDOUT)

    acknowledged = set()
    historical = []  # (title, started_at) reported as historical: the likeliest to be waiting
    removed = {"Last.fm": set(), "ListenBrainz": set()}
    renamed = {"Last.fm": {}, "ListenBrainz": {}}  # (old title, started) -> new title
    answers = collections.Counter()
    counter = 0
    kills = terms = 0
    for round_number in range(ROUNDS):
        child = start()
        if not wait_for_health():
            sys.exit("the companion did not start")
        opening = time.monotonic()
        window.open()
        opened_in = time.monotonic() - opening
        end = time.monotonic() + random.uniform(4, 12)
        if random.random() < 0.25:
            kill_on_commit["child"] = child
        playing = None  # (title, started_at) of the live play on the tracker
        while time.monotonic() < end:
            counter += 1
            title = f"play {counter}"
            now = int(time.time())
            if historical and random.random() < 0.5:
                # The user acts on a play that may still wait (most often the newest): once per
                # play and target at most.
                old_title, started = historical[-1] if random.random() < 0.5 else random.choice(historical[-20:])
                target = random.choice(["Last.fm", "ListenBrainz"])
                key = (old_title, started)
                if key not in removed[target] and key not in renamed[target]:
                    if random.random() < 0.5:
                        status = window.act({"action": "remove", "target": target, "artist": "Durability",
                                             "track": old_title, "timestamp": int(started)})
                        if status == 200:
                            removed[target].add(key)
                        answers[("remove", status)] += 1
                    else:
                        new_title = old_title + " (fixed)"
                        status = window.act({"action": "correct", "target": target, "artist": "Durability",
                                             "track": old_title, "timestamp": int(started),
                                             "correction": {"artist": "Durability", "track": new_title}})
                        if status == 200:
                            renamed[target][key] = new_title
                        answers[("correct", status)] += 1
            try:
                if random.random() < 0.3:
                    started = now - 600 - counter  # historical: queued at once
                    if post("/track", {"artist": "Durability", "track": title, "started_at": started}) == 200:
                        acknowledged.add((title, str(started)))
                        historical.append((title, str(started)))
                    continue
                started = now - 29
                # Replacing the tracked play answers only once that play is safe: with Last.fm,
                # in the store, or on its way with a stored copy.
                if post("/track", {"artist": "Durability", "track": title, "started_at": started}) == 200 and playing:
                    acknowledged.add(playing)
                playing = (title, str(started))
            except OSError:
                playing = None
            time.sleep(random.uniform(1.6, 3.0))  # the tracked play passes 30 s
        with lock:
            kill_on_commit["child"] = None
        if child.poll() is None:
            if random.random() < 0.7:
                child.send_signal(signal.SIGKILL)
                kills += 1
            else:
                child.send_signal(signal.SIGTERM)
                terms += 1
        child.wait()
        print(f"round {round_number + 1}: acknowledged so far {len(acknowledged)}, window "
              f"{'open' if window.cookie else 'not open'} after {opened_in:.1f} s", flush=True)

    # Let the backlog out: Last.fm keeps failing now and then, so give it time.
    child = start()
    wait_for_health()
    def expected(target):
        """What the target must have: every acknowledged play, less what the user removed there,
        under the name the user gave it there."""
        out = set()
        for key in acknowledged:
            if key in removed[target]:
                continue
            out.add((renamed[target][key], key[1]) if key in renamed[target] else key)
        return out

    for _ in range(240):
        time.sleep(1)
        with lock:
            missing = (expected("Last.fm") - set(received)) | (expected("ListenBrainz") - set(listened))
        if not {m for m in missing if m[1] is not None}:
            break
        try:
            post("/track", {"artist": "Durability", "track": "nudge", "started_at": int(time.time()) - 3600})
            acknowledged.add(("nudge", None))
        except OSError:
            pass
    acknowledged = {a for a in acknowledged if a[1] is not None}
    print(f"rounds={ROUNDS} kills={kills} terms={terms} kills_between_commit_and_answer={kill_on_commit['done']} "
          f"acknowledged={len(acknowledged)}")
    print("window actions: " + ", ".join(f"{action} {status}: {n}" for (action, status), n in sorted(
        answers.items(), key=lambda item: (item[0][0], str(item[0][1])))))
    text = open(log_path, errors="replace").read()
    found = sum(int(line.split()[1]) for line in text.splitlines()
                if "were on their way to Last.fm when the program last ended" in line)
    print(f"Last.fm in doubt: after an unclean end {found}, after a lost answer "
          f"{text.count('may have reached Last.fm without an answer')} batches; settled: Last.fm had it "
          f"{text.count('in doubt, Last.fm has it')}, sent again {text.count('[PENDING_SCROBBLES] in doubt, sending again')}; "
          f"ListenBrainz sent again {text.count('[PENDING_LISTENS] in doubt, sending again')}; "
          f"quits that left requests in doubt {text.count('[EXIT] requests still on their way are left in doubt')}")
    for name, counts, target in (("Last.fm", received, "lastfm"), ("ListenBrainz", listened, "listenbrainz")):
        with lock:
            must = expected(name)
            lost = must - set(counts)
            twice = [k for k, n in counts.items() if n > 1 and k in must]
            removed_but_sent = [k for k in removed[name] if counts.get(k)]
            old_name_sent = [k for k in renamed[name] if counts.get(k)]
        with contextlib.closing(sqlite3.connect(f"file:{os.path.join(folder, 'plays.sqlite3')}?mode=ro", uri=True,
                                                timeout=5)) as db:
            left = [row[0] for row in db.execute("SELECT track FROM queue WHERE target = ? ORDER BY timestamp",
                                                 (target,))]
        # A nudge queued in the last second may still be on its way; any other title left is a fault.
        # ListenBrainz keeps one listen per user, time and track: a listen sent twice is stored once.
        print(f"{name}: lost={len(lost)} {'sent_twice_kept_once' if name == 'ListenBrainz' else 'delivered_twice'}={len(twice)} "
              f"({', '.join(sorted(t for t, _ in twice)) or 'none'}) left_in_store={len(left)} "
              f"({', '.join(left) or 'none'}) removed={len(removed[name])} removed_but_sent={len(removed_but_sent)} "
              f"corrected={len(renamed[name])} sent_under_the_old_name={len(old_name_sent)}")

    # Memory while Last.fm answers without end.
    mode["endless"] = True
    idle = rss_kib(child.pid)
    peak = idle
    post("/track", {"artist": "Durability", "track": "endless", "started_at": int(time.time()) - 3600})
    end = time.monotonic() + 20
    while time.monotonic() < end:
        peak = max(peak, rss_kib(child.pid))
        time.sleep(0.05)
    healthy = wait_for_health(2)
    child.send_signal(signal.SIGTERM)
    child.wait()
    print(f"endless answer: rss idle={idle // 1024} MiB peak={peak // 1024} MiB health_answered={healthy}")
    watcher.close()
    bus.close()


if __name__ == "__main__":
    main()
