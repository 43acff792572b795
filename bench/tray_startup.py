#!/usr/bin/env python3
"""Start-up and idle figures of the desktop shell, run by hand with Debian's Python:

    /usr/bin/python3 bench/tray_startup.py build/default/wrenlet_popup [starts]

Starts the program `starts` times on a private display and session bus with a tray watcher and
reports how long the tray took to register and how often it never did; then keeps one copy
running idle for 60 s and reports its wake-ups per second (context switches of all its threads)
and its resident memory.
"""
import glob
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from desktop import Display, SessionBus, session_env, spawn  # noqa: E402
from tray_watcher import Watcher  # noqa: E402

BINARY = sys.argv[1]
STARTS = int(sys.argv[2]) if len(sys.argv) > 2 else 300


def switches(pid):
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))


def main():
    display, bus = Display(), SessionBus()
    watcher = Watcher(bus.address)
    env = session_env(display, bus.address)
    times, missing = [], 0
    for _ in range(STARTS):
        started = time.monotonic()
        child = spawn([BINARY], env=env, stdout=open(os.devnull, "w"), stderr=open(os.devnull, "w"))
        if watcher.wait_for_item(5):
            times.append((time.monotonic() - started) * 1000)
        else:
            missing += 1
        child.kill()
        child.wait()
        end = time.monotonic() + 5
        while watcher.item() and time.monotonic() < end:
            time.sleep(0.005)
    print(f"starts={STARTS} registered={len(times)} never_registered={missing} "
          f"median={statistics.median(times):.0f} ms p95={sorted(times)[int(len(times) * 0.95) - 1]:.0f} ms")

    child = spawn([BINARY], env=env, stdout=open(os.devnull, "w"), stderr=open(os.devnull, "w"))
    watcher.wait_for_item(5)
    time.sleep(5)
    before = switches(child.pid)
    time.sleep(60)
    after = switches(child.pid)
    print(f"idle wake-ups={(after - before) / 60:.2f}/s rss={rss_kib(child.pid) / 1024:.1f} MiB "
          f"threads={len(os.listdir(f'/proc/{child.pid}/task'))}")
    child.kill()
    watcher.close()
    bus.close()
    display.close()


if __name__ == "__main__":
    main()
