#!/usr/bin/env python3
"""From a new-track request to its popup mapped on the display, with and without a cover.

    bench/track_to_popup.py BUILD_DIR [--rounds 10]

Runs the real executable on a private Xvfb display and session bus, posts new tracks (Latin
without and with a cover, then a Japanese title with an emoji drawn from fallback fonts) one at a
time (each after the previous popup has gone), and times the request against the MapNotify of
the popup window as `xev` sees it on the root window.
"""
import argparse
import os
import select
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from desktop import Display, SessionBus, png, post_track, serve_covers, session_env, spawn, wait_for  # noqa: E402
import urllib.request  # noqa: E402


def listening():
    try:
        with urllib.request.urlopen("http://127.0.0.1:5000/health", timeout=1) as reply:
            return reply.status == 200
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    display = Display(compositor=False)
    bus = SessionBus()
    covers, base = serve_covers({"/c.png": png(400, 400, (200, 40, 90))})
    env = session_env(display, bus.address)
    program = spawn([os.path.join(args.build_dir, "wrenlet_popup")], env=env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watcher = spawn(["xev", "-root", "-event", "substructure"], env=env, stdout=subprocess.PIPE,
                    stderr=subprocess.DEVNULL, bufsize=0)
    try:
        if not wait_for(listening, 20):
            sys.exit("the companion did not start")
        time.sleep(8.5)  # the start-up popup comes and goes

        def mapped_after(started):
            """Seconds from `started` to the next MapNotify, reading xev's output as it comes."""
            buffer = b""
            deadline = time.perf_counter() + 5
            while time.perf_counter() < deadline:
                ready, _, _ = select.select([watcher.stdout], [], [], 0.5)
                if not ready:
                    continue
                buffer += os.read(watcher.stdout.fileno(), 65536)
                if b"MapNotify" in buffer:
                    return time.perf_counter() - started
            return None

        cases = (("without a cover", "Artist {i}", "Track {i}", None),
                 ("with a 400x400 cover", "Artist {i}", "Track {i}", base + "/c.png"),
                 ("a Japanese title with an emoji", "米津玄師 {i}", "Lemon (レモン) 🔥", None))
        for label, artist, track, cover in cases:
            times = []
            for i in range(args.rounds):
                os.read(watcher.stdout.fileno(), 1 << 20) if select.select([watcher.stdout], [], [], 0)[0] else None
                started = time.perf_counter()
                post_track(artist.format(i=i), track.format(i=i), cover)
                took = mapped_after(started)
                if took is not None:
                    times.append(took * 1000)
                time.sleep(7.5)  # the popup's life, so that each one starts alone
            print(f"new track -> popup mapped, {label}: median {statistics.median(times):.1f} ms, "
                  f"max {max(times):.1f} ms over {len(times)}")
    finally:
        for process in (watcher, program):
            process.terminate()
            process.wait(timeout=10)
        covers.shutdown()
        bus.close()
        display.close()


if __name__ == "__main__":
    main()
