#!/usr/bin/env python3
"""/health latency while 100 new tracks with 800 x 800 covers arrive at once.

    bench/cover_flood.py BUILD_DIR [--tracks 100]

Serves one PNG cover from a local host, starts the server alone (bench/serve_health), posts
the tracks from 100 threads while another thread asks /health every 5 ms, and prints the
/health latency (median, 99th percentile, max) and how long the tracks took to be answered.
"""
import argparse
import http.client
import http.server
import json
import os
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import zlib
import struct


def png(width, height):
    """A noisy RGB picture, so that it neither compresses away nor decodes trivially."""
    rows = bytearray()
    seed = 12345
    for y in range(height):
        rows.append(0)
        for x in range(width):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            rows += bytes(((x * 255) // width, (y * 255) // height, seed & 0xFF))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    conn.request(method, path, body=body, headers=headers)
    reply = conn.getresponse()
    reply.read()
    conn.close()
    return reply.status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--tracks", type=int, default=100)
    args = parser.parse_args()
    cover = png(800, 800)

    class Covers(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(cover)))
            self.end_headers()
            self.wfile.write(cover)

        def log_message(self, *_):
            pass

    covers = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Covers)
    threading.Thread(target=covers.serve_forever, daemon=True).start()
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, XDG_CONFIG_HOME=work, XDG_RUNTIME_DIR=work)
        server = subprocess.Popen([os.path.join(args.build_dir, "bench", "serve_health"), str(port)],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    request(port, "GET", "/health")
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            latencies, done = [], threading.Event()

            def probe():
                while not done.is_set():
                    started = time.perf_counter()
                    request(port, "GET", "/health")
                    latencies.append((time.perf_counter() - started) * 1000)
                    time.sleep(0.005)

            prober = threading.Thread(target=probe)
            prober.start()
            time.sleep(0.2)
            started = time.perf_counter()
            posters = []
            for i in range(args.tracks):
                body = json.dumps({"artist": f"Artist {i}", "track": f"Track {i}",
                                   "cover_url": f"http://127.0.0.1:{covers.server_port}/cover{i}.png"})
                posters.append(threading.Thread(target=request, args=(port, "POST", "/popup/track", body)))
            for poster in posters:
                poster.start()
            for poster in posters:
                poster.join()
            tracks_ms = (time.perf_counter() - started) * 1000
            time.sleep(0.5)
            done.set()
            prober.join()
        finally:
            server.terminate()
            server.wait(timeout=10)
            covers.shutdown()
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print(f"{args.tracks} tracks with 800x800 covers answered in {tracks_ms:.0f} ms")
    print(f"/health during the flood: {len(latencies)} asked, median {statistics.median(latencies):.1f} ms, "
          f"p99 {p99:.1f} ms, max {latencies[-1]:.1f} ms")


if __name__ == "__main__":
    main()
