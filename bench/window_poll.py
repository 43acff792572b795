#!/usr/bin/env python3
"""What the window costs the server: nothing while no page is open, and CPU, wake-ups and memory
while one polls as the page does (status and log every 1.5 s, the plays when they changed).

    bench/window_poll.py BUILD_DIR [--seconds 30] [--polls 1000]

Runs bench/serve_health alone with its own folders: first without the window, then with it
and no page, then with a page polling at its own pace, then as fast as it can for --polls
rounds (CPU per poll, resident memory before and after).
"""
import argparse
import glob
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

from idle_wakeups import switches

def cpu_seconds(pid):
    """CPU time of all the process's threads, in nanoseconds as the scheduler counts it."""
    total = 0
    for task in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            total += int(open(task).read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
    return total / 1e9


def resident_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(pid, seconds, work=None):
    cpu, (woke, _) = cpu_seconds(pid), switches(pid)
    end = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < end:
        if work:
            work()
            rounds += 1
        time.sleep(1.5 if work else max(0.0, end - time.monotonic()))
    return (cpu_seconds(pid) - cpu) / seconds, (switches(pid)[0] - woke) / seconds, rounds


class Page:
    """A browser tab of the window: one keep-alive connection, its session cookie."""

    def __init__(self, port, secret):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.host = f"127.0.0.1:{port}"
        answer = self.get(f"/app/?s={secret}")
        self.cookie = answer.getheader("Set-Cookie").split(";")[0]
        answer.read()
        self.version = None
        self.log_last = 0
        self.bytes = 0  # answer bodies received, as the page would

    def get(self, path):
        headers = {"Host": self.host}
        if getattr(self, "cookie", None):
            headers["Cookie"] = self.cookie
        self.connection.request("GET", path, headers=headers)
        return self.connection.getresponse()

    def read(self, path):
        body = self.get(path).read()
        self.bytes += len(body)
        return body

    def poll(self):
        status = json.loads(self.read("/app/api/status"))
        if status["history_version"] != self.version:
            plays = json.loads(self.read("/app/api/plays"))
            self.version = plays["version"]
        # Only the lines after the last one it has (a companion that ignores "after" sends all).
        log = json.loads(self.read(f"/app/api/log?after={self.log_last}"))
        self.log_last = log.get("last", 0)


def report_plays(port, count):
    now = int(time.time())
    for i in range(count):
        body = json.dumps({"artist": "Bench", "track": f"Track {i}", "started_at": now - 7200 + i * 60}).encode()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("POST", "/track", body=body, headers={"Content-Type": "application/json"})
        c.getresponse().read()
        c.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--polls", type=int, default=1000)
    args = parser.parse_args()
    binary = os.path.join(args.build_dir, "bench", "serve_health")
    for window in (False, True):
        port = free_port()
        with tempfile.TemporaryDirectory() as work:
            env = dict(os.environ, XDG_CONFIG_HOME=work, APPDATA=work, HOME=work)
            command = [binary, str(port)] + (["--window"] if window else [])
            server = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                secret = server.stdout.readline().split()[1] if window else None
                time.sleep(15)  # past the start-up checks
                cpu, woke, _ = measure(server.pid, args.seconds)
                label = "with the window, no page open" if window else "without the window"
                print(f"{label}: {cpu * 1000:.2f} ms CPU/s, {woke:.2f} wake-ups/s, {resident_kib(server.pid)} KiB")
                if not window:
                    continue
                report_plays(port, 50)
                page = Page(port, secret)
                page.poll()
                page.bytes = 0
                cpu, woke, rounds = measure(server.pid, args.seconds, page.poll)
                print(f"a page polling every 1.5 s ({rounds} polls): {cpu * 1000:.2f} ms CPU/s, {woke:.2f} wake-ups/s, "
                      f"{page.bytes / args.seconds * 60 / 1024:.1f} KiB a minute")
                before_rss, before_cpu = resident_kib(server.pid), cpu_seconds(server.pid)
                for _ in range(args.polls):
                    page.poll()
                spent = cpu_seconds(server.pid) - before_cpu
                print(f"{args.polls} polls back to back: {spent / args.polls * 1000:.3f} ms CPU per poll "
                      f"(status + log), resident {before_rss} -> {resident_kib(server.pid)} KiB")
            finally:
                server.terminate()
                server.wait(timeout=10)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main())
