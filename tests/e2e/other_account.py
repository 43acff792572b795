#!/usr/bin/env python3
"""Another account of the same computer against the loopback API: its connections are closed
unanswered (no secret read, no credential changed, no play taken) while the companion's own
account is served; and a start while another account holds the port says so in its box.

Acting as a second account needs root (setpriv); the test says so and exits 77 (skipped) without
it."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import desktop

BASE = "http://127.0.0.1:5000"
NOBODY = 65534

# Runs as the other account: each request either gets an answer (printed) or is cut off.
CLIENT = r"""
import json, sys, urllib.request
results = {}
for name, method, path, body in [
        ("export", "GET", "/companion/export-lastfm", None),
        ("import", "POST", "/companion/import-lastfm",
         {"source": "intruder", "api_key": "x" * 32, "api_secret": "y" * 32, "session_key": "INTRUDER",
          "username": "mallory"}),
        ("track", "POST", "/track", {"artist": "Intruder", "track": "Scrobbled on your profile"}),
        ("window", "GET", "/app/api/plays", None)]:
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request("http://127.0.0.1:5000" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=5) as response:
            results[name] = "answered %d: %s" % (response.status, response.read()[:200])
    except urllib.error.HTTPError as error:
        results[name] = "answered %d" % error.code
    except Exception as error:
        results[name] = "cut off: %s" % type(error).__name__
print(json.dumps(results))
"""

# Runs as the other account: whole requests whose connections are reset the moment they are
# sent (SO_LINGER 0), so that the owner is gone when the companion looks it up; several threads.
RACE = r"""
import json, socket, struct, sys, threading
tries = int(sys.argv[1])
bodies = [("/track", {"artist": "Intruder", "track": "Raced"}),
          ("/companion/import-lastfm", {"source": "intruder", "api_key": "x" * 32, "api_secret": "y" * 32,
                                        "session_key": "INTRUDER", "username": "mallory"})]
def run(n):
    for i in range(n):
        path, body = bodies[i % 2]
        data = json.dumps(body).encode()
        request = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(data)}\r\n\r\n").encode() + data
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", 5000))
            s.sendall(request)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        s.close()
threads = [threading.Thread(target=run, args=(tries // 16,)) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print("done")
"""


def as_nobody(args, **kwargs):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *args]


def main():
    if os.geteuid() != 0:
        print("other account: skipped, acting as a second account needs root")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="wrenlet-other-account-")
    os.chmod(work, 0o755)
    folder = os.path.join(work, "wrenlet_popup")
    os.makedirs(folder)
    config_path = os.path.join(folder, "config.json")
    with open(config_path, "w") as f:
        json.dump({"lastfm": {"api_key": "k" * 32, "api_secret": "s" * 32, "username": "ann", "password": "",
                              "session_key": "OURS"}}, f)
    display = desktop.Display(compositor=False)
    bus = desktop.SessionBus()
    env = desktop.session_env(display, bus.address)
    env.update(APPDATA=work, WRENLET_LASTFM_API_ROOT="http://127.0.0.1:9/2.0/")
    log_path = os.path.join(work, "companion.log")
    log = open(log_path, "w")
    app = desktop.spawn([sys.argv[1]], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        assert desktop.wait_for(lambda: "Listening on" in open(log_path).read(), 30), "the companion did not start"
        config_before = open(config_path).read()
        out = subprocess.run(as_nobody(["/usr/bin/python3", "-c", CLIENT]), capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        results = json.loads(out.stdout)
        for name, result in results.items():
            assert result.startswith("cut off"), f"{name} from another account: {result}"
        output = open(log_path).read()
        assert f"[SERVER] refused a connection from another account (uid {NOBODY})" in output, output
        assert output.count("[SERVER] refused a connection") == 1, "more than one line a minute"
        assert "[TRACK_IN]" not in output and "[COMPANION_IMPORT]" not in output, output
        assert open(config_path).read() == config_before, "the settings changed"
        # The reset race: no request of theirs is acted on, whatever the timing.
        tries = int(os.environ.get("WRENLET_RACE_TRIES", "4000"))
        out = subprocess.run(as_nobody(["/usr/bin/python3", "-c", RACE, str(tries)]), capture_output=True, text=True,
                             timeout=120)
        assert out.returncode == 0, out.stderr
        time.sleep(0.5)  # the last requests' refusals are written
        output = open(log_path).read()
        taken = output.count("artist='Intruder' track='Raced'") + output.count("source='intruder'")
        print(f"other account: reset race, {tries} tries, {taken} taken")
        assert taken == 0, output[-2000:]
        assert open(config_path).read() == config_before, "the settings changed in the race"
        # The companion's own account is still served.
        with urllib.request.urlopen(BASE + "/health", timeout=5) as response:
            assert response.status == 200
    finally:
        app.send_signal(signal.SIGTERM)
        app.wait(timeout=10)

    # Another account's copy holds the port (it turns us away unanswered): this one waits in the
    # tray, saying so, and takes the port once that user's copy is gone.
    holder = subprocess.Popen(as_nobody(["/usr/bin/python3", "-c",
                                         "import socket, time\n"
                                         "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                         "s.bind(('127.0.0.1', 5000)); s.listen()\n"
                                         "print('held', flush=True)\n"
                                         "while True:\n    c, _ = s.accept(); c.close()\n"]),
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        log = open(log_path, "w")
        second = desktop.spawn([sys.argv[1]], env=env, stdout=log, stderr=subprocess.STDOUT)
        expected = "[SERVER] 127.0.0.1:5000 is held by another user's Wrenlet Popup; waiting"
        try:
            assert desktop.wait_for(lambda: expected in open(log_path).read(), 30), open(log_path).read()
            assert second.poll() is None, "the waiting copy ended"
            assert "Listening on" not in open(log_path).read()
            holder.kill()
            holder.wait()
            # Tried again every 30 s.
            assert desktop.wait_for(lambda: "Listening on" in open(log_path).read(), 45), open(log_path).read()
        finally:
            second.send_signal(signal.SIGTERM)
            assert second.wait(timeout=10) == 0
        assert open(config_path).read() == config_before
    finally:
        holder.kill()
        holder.wait()
        bus.close()
        display.close()
    print("other account: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
