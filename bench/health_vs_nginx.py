#!/usr/bin/env python3
"""GET /health on keep-alive connections: our server against nginx answering the same JSON.

Both run side by side on loopback; wrk loads one, then the other, alternating, so that
whatever else the machine does falls on both alike. Prints each round and the ratio of
medians (ours / nginx; above 1.0 we answer more requests per second).

    bench/health_vs_nginx.py BUILD_DIR [--rounds 5] [--seconds 5] [--connections 16] [--new-connections]

Needs nginx and wrk (Debian: nginx-light, wrk).
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HEALTH = ('{"ok":true,"app":"wrenlet_popup","version":"0.1.2",'
          '"extension_connected":false,"extension_last_seen_at":null}')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def start_nginx(work, port, workers):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes {workers};
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port};
        location = /health {{
            default_type application/json;
            return 200 '{HEALTH}';
        }}
    }}
}}
""")
    return subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-c", conf, "-p", work],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def cpu_seconds(pids):
    """User plus system time of the processes so far."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def process_tree(pid):
    """The process and its children (nginx's workers)."""
    found = [pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


NEW_CONNECTIONS = []  # ["-H", "Connection: close"] with --new-connections


def wrk_rate(port, seconds, connections, threads, pids):
    """Requests per second and microseconds of the server's CPU per request."""
    before = cpu_seconds(pids)
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", *NEW_CONNECTIONS,
                          f"http://127.0.0.1:{port}/health"],
                         capture_output=True, text=True, check=True).stdout
    match = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not match:
        sys.exit("wrk printed no rate:\n" + out)
    total = re.search(r"(\d+) requests in", out)
    used = cpu_seconds(pids) - before
    return float(match.group(1)), used * 1e6 / max(1, int(total.group(1)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--wrk-threads", type=int, default=1)
    parser.add_argument("--nginx-workers", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--new-connections", action="store_true",
                        help="one connection per request (each one accepted and checked anew)")
    args = parser.parse_args()
    if args.new_connections:
        NEW_CONNECTIONS.extend(["-H", "Connection: close"])

    serve = os.path.join(args.build_dir, "bench", "serve_health")
    for tool in ("wrk",):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (apt-get install wrk nginx-light)")
    with tempfile.TemporaryDirectory() as work:
        ours_port, nginx_port = free_port(), free_port()
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))
        ours = subprocess.Popen([serve, str(ours_port)], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        nginx = start_nginx(work, nginx_port, args.nginx_workers)
        try:
            wait_listening(ours_port)
            wait_listening(nginx_port)
            ours_pids, nginx_pids = [ours.pid], process_tree(nginx.pid)
            wrk_rate(ours_port, 1, args.connections, args.wrk_threads, ours_pids)  # warm both up
            wrk_rate(nginx_port, 1, args.connections, args.wrk_threads, nginx_pids)
            mine, theirs, mine_cpu, theirs_cpu = [], [], [], []
            for round_ in range(args.rounds):
                first = (ours_port, ours_pids, mine, mine_cpu)
                second = (nginx_port, nginx_pids, theirs, theirs_cpu)
                if round_ % 2:
                    first, second = second, first
                for port, pids, rates, cpus in (first, second):
                    rate, cpu = wrk_rate(port, args.seconds, args.connections, args.wrk_threads, pids)
                    rates.append(rate)
                    cpus.append(cpu)
                print(f"round {round_ + 1}: ours {mine[-1]:,.0f}/s ({mine_cpu[-1]:.1f} µs CPU each)  "
                      f"nginx {theirs[-1]:,.0f}/s ({theirs_cpu[-1]:.1f} µs)  ratio {mine[-1] / theirs[-1]:.2f}")
            ratio = statistics.median(mine) / statistics.median(theirs)
            print(f"median: ours {statistics.median(mine):,.0f}/s ({statistics.median(mine_cpu):.1f} µs CPU each)  "
                  f"nginx {statistics.median(theirs):,.0f}/s ({statistics.median(theirs_cpu):.1f} µs)  "
                  f"ratio {ratio:.2f}")
        finally:
            for process in (ours, nginx):
                process.terminate()
                process.wait(timeout=10)


if __name__ == "__main__":
    main()
