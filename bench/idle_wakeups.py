#!/usr/bin/env python3
"""Wake-ups per second of the idle server: context switches of all its threads over a window.

    bench/idle_wakeups.py BUILD_DIR [--seconds 30]

Starts the server alone (bench/serve_health) with its own settings folder, lets it settle,
then counts. Every thread that sleeps and wakes adds one switch per wake-up.
"""
import argparse
import glob
import os
import socket
import subprocess
import sys
import tempfile
import time


def switches(pid):
    total, per_thread = 0, {}
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        count = 0
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        count += int(line.split()[1])
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1].strip()
        except OSError:
            continue
        per_thread[f"{status.split('/')[4]} {name}"] = count
        total += count
    return total, per_thread


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, XDG_CONFIG_HOME=work)
        server = subprocess.Popen([os.path.join(args.build_dir, "bench", "serve_health"), str(port)],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(15)  # past the start-up checks
            before, threads_before = switches(server.pid)
            time.sleep(args.seconds)
            after, threads_after = switches(server.pid)
        finally:
            server.terminate()
            server.wait(timeout=10)
    print(f"idle wake-ups: {(after - before) / args.seconds:.2f} per second over {args.seconds:.0f} s")
    for name, count in sorted(threads_after.items()):
        delta = count - threads_before.get(name, 0)
        if delta:
            print(f"  thread {name}: {delta / args.seconds:.2f}/s")


if __name__ == "__main__":
    sys.exit(main())
