"""Helpers for end-to-end tests of the real executable on a private X display."""
import ctypes
import http.server
import json
import os
import signal
import struct
import subprocess
import tempfile
import threading
import time
import urllib.request
import zlib

_libc = ctypes.CDLL(None)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def spawn(args, **kwargs):
    """Starts a child that is ended with the test, whatever happens to the test."""
    return subprocess.Popen(args, preexec_fn=_die_with_parent, **kwargs)


class Display:
    """Xvfb with a compositor, so per-pixel alpha is real."""

    def __init__(self, width=1280, height=800, compositor=True, extra=()):
        read_fd, write_fd = os.pipe()
        self.xvfb = spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
                           "-nolisten", "tcp", "-noreset", *extra], pass_fds=(write_fd,),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as reader:
            number = reader.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"
        self.compositor = None
        if compositor:
            self.start_compositor()

    def start_compositor(self):
        self.compositor = spawn(["xcompmgr", "-n"], env=dict(os.environ, DISPLAY=self.name),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def run(self, *args):
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.name), capture_output=True,
                              text=True, timeout=20)

    def windows_named(self, name):
        result = self.run("xdotool", "search", "--onlyvisible", "--name", name)
        return [line for line in result.stdout.split() if line]

    def geometry(self, window):
        info = self.run("xwininfo", "-id", window).stdout
        fields = {}
        for line in info.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                if line.startswith(key + ":"):
                    fields[key] = int(line.split(":")[1])
        return fields

    def pixel(self, x, y):
        """The (R, G, B) of the screen at (x, y)."""
        shot = tempfile.mktemp(suffix=".png")
        self.run("import", "-window", "root", shot)
        text = subprocess.run(["convert", shot, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                              capture_output=True, text=True).stdout
        os.unlink(shot)
        colour = text.splitlines()[-1].split("(")[1].split(")")[0].split(",")
        return tuple(int(float(c)) for c in colour[:3])

    def close(self):
        for child in (self.compositor, self.xvfb):
            if child is None:
                continue
            child.terminate()
            child.wait(timeout=10)


class SessionBus:
    """dbus-daemon --session on a private socket."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="wrenlet-bus-")
        read_fd, write_fd = os.pipe()
        self.daemon = spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                             f"--address=unix:dir={self.folder}", f"--print-address={write_fd}"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as reader:
            self.address = reader.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def close(self):
        self.daemon.terminate()
        self.daemon.wait(timeout=10)


def png(width, height, rgb):
    """A solid-colour PNG."""
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def session_env(display, bus_address, appdata=None):
    """The environment of a program on `display` and the session bus at `bus_address`, with a
    throwaway home (and application-data folder, `appdata` by default the home) and runtime
    folder, and no user settings from this machine."""
    home = tempfile.mkdtemp(prefix="wrenlet-home-")
    runtime = tempfile.mkdtemp(prefix="wrenlet-run-")
    os.chmod(runtime, 0o700)
    env = dict(os.environ, DISPLAY=display.name, DBUS_SESSION_BUS_ADDRESS=bus_address, NO_AT_BRIDGE="1",
               GSETTINGS_BACKEND="memory", HOME=home, XDG_RUNTIME_DIR=runtime,
               APPDATA=os.path.join(home, appdata) if appdata else home)
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("LOCALAPPDATA", None)
    return env


def serve_covers(covers):
    """A local cover host serving {path: PNG bytes}; returns (server, base address)."""

    class CoverHost(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = covers[self.path]
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CoverHost)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_port}"


def post_track(artist, track, cover):
    """A track event as the extension sends it."""
    body = json.dumps({"artist": artist, "track": track, "cover_url": cover}).encode()
    request = urllib.request.Request("http://127.0.0.1:5000/track", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        assert response.status == 200


def wait_for(condition, seconds, step=0.05):
    """Polls until `condition` gives a true value or the time is up; returns its last value."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()
