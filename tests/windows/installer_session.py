#!/usr/bin/env python3
"""The per-user installer under Wine, used as a user and an administrator would.

Needs the environment of `scripts/wine_prefix start`. In order: a silent install puts the
program, its shortcut and its uninstall entry (with quoted paths) in place; the installed
program answers /health, and "Enable autostart" in its tray menu writes a Run value naming the
installed path; installing again over the running copy ends it, replaces it, keeps
config.json and starts the new copy; with /NORESTART it ends the running copy and starts none;
a silent uninstall removes the files, the shortcut, the uninstall entry and the Run
value, and keeps config.json.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from scripted_session import call  # noqa: E402
from wine_desktop import appdata, choose, dismiss_box, run_value, use_probe, visible  # noqa: E402

SETUP = sys.argv[1]
use_probe(sys.argv[2])
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\WrenletPopup"


def user_folder():
    return os.path.dirname(os.path.dirname(appdata()))  # .../users/<name>/AppData


def install_folder():
    return os.path.join(user_folder(), "Local", "Programs", "Wrenlet Popup")


def shortcut():
    return os.path.join(user_folder(), "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                        "Wrenlet Popup.lnk")


def windows_path(path):
    return subprocess.run(["winepath", "-w", path], capture_output=True, text=True, timeout=60).stdout.strip()


def uninstall_entry():
    """The uninstall key's values by name, or None when there is no key."""
    done = subprocess.run(["wine", "reg", "query", UNINSTALL_KEY], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        return None
    values = {}
    for line in done.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2] if len(parts) == 3 else ""
    return values


def answering():
    """Whether a companion answers /health on the port."""
    try:
        return call("GET", "/health")[0] == 200
    except OSError:
        return False


def run_setup(*args):
    """Runs the installer and waits for it. Its output goes to a file: a program it starts
    inherits the streams, and a pipe would stay open as long as that program runs."""
    started = time.monotonic()
    with open(os.path.join(os.environ["WINEPREFIX"], "setup.log"), "w+") as log:
        done = subprocess.run(["wine", SETUP, *args], stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=120)
        log.seek(0)
        assert done.returncode == 0, f"setup {args}: status {done.returncode}\n{log.read()}"
    return time.monotonic() - started


def uninstall():
    """Runs the uninstaller silently; it copies itself elsewhere and returns at once, so the
    removal is awaited by its effect."""
    started = time.monotonic()
    uninstaller = os.path.join(install_folder(), "uninstall.exe")
    subprocess.run(["wine", uninstaller, "/S"], capture_output=True, timeout=120)
    assert desktop.wait_for(lambda: uninstall_entry() is None and not os.path.exists(uninstaller), 60), \
        "the uninstaller did not finish"
    return time.monotonic() - started


def main():
    assert "WINEPREFIX" in os.environ and "DISPLAY" in os.environ, "run under scripts/wine_prefix"
    # A prefix that kept an earlier run's install starts clean.
    if uninstall_entry() is not None:
        uninstall()
    shutil.rmtree(install_folder(), ignore_errors=True)
    os.makedirs(appdata(), exist_ok=True)
    config = os.path.join(appdata(), "config.json")
    settings = '{"lastfm": {"api_key": "", "api_secret": "", "username": "kept", "password": ""}}'
    with open(config, "w") as f:
        f.write(settings)

    seconds = run_setup("/S")
    print(f"silent install: {seconds:.1f} s, installer {os.path.getsize(SETUP) / 1024:.0f} KiB")
    exe = os.path.join(install_folder(), "wrenlet_popup.exe")
    for name in ("wrenlet_popup.exe", "README.txt", "uninstall.exe", os.path.join("assets", "tray.png"),
                 os.path.join("assets", "icons", "hicolor", "16x16", "apps", "wrenlet-popup.png")):
        assert os.path.isfile(os.path.join(install_folder(), name)), f"{name} was not installed"
    assert os.path.isfile(shortcut()), "no Start menu shortcut"
    entry = uninstall_entry()
    assert entry, "no uninstall entry"
    folder = windows_path(install_folder())
    assert entry["DisplayName"] == "Wrenlet Popup", entry
    assert entry["InstallLocation"] == folder, entry
    assert entry["UninstallString"] == f'"{folder}\\uninstall.exe"', entry
    assert entry["QuietUninstallString"] == f'"{folder}\\uninstall.exe" /S', entry
    assert entry["DisplayIcon"] == f'"{folder}\\wrenlet_popup.exe",0', entry
    assert entry["DisplayVersion"] and entry["Publisher"] and entry["EstimatedSize"] != "0x0", entry

    # The installed program runs, and its autostart names the installed path.
    log = open(os.path.join(os.environ["WINEPREFIX"], "installed.log"), "w+")
    app = desktop.spawn(["wine", exe], stdout=log, stderr=subprocess.STDOUT)
    try:
        assert desktop.wait_for(lambda: "Listening on" in open(log.name).read(), 30), "no server"
        assert call("GET", "/health")[0] == 200
        assert desktop.wait_for(lambda: visible("Wine System Tray"), 30), "no tray icon"
        choose(6)
        dismiss_box("Autostart")
        assert run_value() and f'"{folder}\\wrenlet_popup.exe"' in run_value(), run_value()

        # An upgrade over the running copy ends it and keeps the settings.
        seconds = run_setup("/S")
        assert app.wait(timeout=30) == 0, "the running copy did not end with status 0"
        print(f"install over the running copy: {seconds:.1f} s; it ended with status 0")
        assert os.path.isfile(exe) and os.path.isfile(shortcut())
        assert '"launch_on_startup": true' in open(config).read() and '"kept"' in open(config).read()
        # The silent upgrade started the new copy in place of the one it closed.
        assert desktop.wait_for(answering, 30), "the upgraded copy was not started again"
        print("silent upgrade: the new copy was started again")

        # Told not to, it only ends the running copy.
        run_setup("/S", "/NORESTART")
        assert desktop.wait_for(lambda: not answering(), 30), "the running copy was not closed"
        time.sleep(3)  # a restart would have come at once
        assert not answering(), "a copy was started despite /NORESTART"
        print("silent upgrade with /NORESTART: closed, not started again")
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()

    seconds = uninstall()
    print(f"silent uninstall: {seconds:.1f} s")
    assert not os.path.exists(install_folder()), os.listdir(install_folder())
    assert not os.path.exists(shortcut()), "the shortcut stayed"
    assert run_value() is None, "the Run value stayed"
    assert '"kept"' in open(config).read(), "config.json was not kept"
    print("installer: installed, upgraded over a running copy, uninstalled; settings kept")


if __name__ == "__main__":
    main()
