"""Helpers for end-to-end tests of the real executable on a private X display."""
import ctypes
import ctypes.util
import http.server
import json
import os
import signal
import stat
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
        self._reader = None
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

    def windows_called(self, title):
        """The visible windows whose name is exactly `title`, compared as text (xdotool's pattern
        match misses names outside ASCII, such as a Russian box's)."""
        every = self.run("xdotool", "search", "--onlyvisible", "--name", "").stdout.split()
        return [w for w in every if self.run("xdotool", "getwindowname", w).stdout.rstrip("\n") == title]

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
        """The (R, G, B) of the screen at (x, y), read straight from the server: a screenshot
        through another program takes long enough on a busy machine to miss a popup's life."""
        if self._reader is None:
            self._reader = _PixelReader(self.name)
        return self._reader.pixel(x, y)

    def close(self):
        if self._reader is not None:
            self._reader.close()  # before the server goes: Xlib ends the process on a lost display
            self._reader = None
        for child in (self.compositor, self.xvfb):
            if child is None:
                continue
            child.terminate()
            child.wait(timeout=10)


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_uint8)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("create_image", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)),
                ("get_pixel", ctypes.CFUNCTYPE(ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int))]


class _PixelReader:
    """One Xlib connection that reads single pixels of the root window (XGetImage)."""

    def __init__(self, name):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(name.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {name}")
        self.root = self.x11.XDefaultRootWindow(self.display)

    def pixel(self, x, y):
        all_planes, z_pixmap = 0xFFFFFFFF, 2
        image = self.x11.XGetImage(self.display, self.root, x, y, 1, 1, all_planes, z_pixmap)
        if not image:
            raise RuntimeError(f"cannot read the screen at {x},{y}")
        try:
            fields = image.contents
            value = fields.get_pixel(image, 0, 0)
            return tuple(_channel(value, mask) for mask in (fields.red_mask, fields.green_mask, fields.blue_mask))
        finally:
            image.contents.destroy_image(image)

    def close(self):
        self.x11.XCloseDisplay(self.display)


def _channel(value, mask):
    """A colour channel scaled to 0..255 from a TrueColor pixel."""
    shift = (mask & -mask).bit_length() - 1
    return ((value & mask) >> shift) * 255 // (mask >> shift)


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


def stand_in_default_apps(home):
    """Registers a default browser and file manager that only write down what they were asked to
    open; returns the file the addresses go to."""
    opened = os.path.join(home, "opened.txt")
    script = os.path.join(home, "record-opened")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(script, stat.S_IRWXU)
    applications = os.path.join(home, ".local", "share", "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "wrenlet-test-opener.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test opener\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;inode/directory;\n")
    os.makedirs(os.path.join(home, ".config"), exist_ok=True)
    with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=wrenlet-test-opener.desktop\n"
                "inode/directory=wrenlet-test-opener.desktop\n")
    return opened


def opened_lines(path):
    return open(path).read().split() if os.path.exists(path) else []
