"""What the Windows tests under Wine share: the prefix's folders, windows found by name and
class, the tray menu and message boxes clicked as a user would, the Run value."""
import glob
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import desktop  # noqa: E402

PROBE = None  # window_probe.exe, set by the test with use_probe()
RUN_VALUE = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def use_probe(path):
    global PROBE
    PROBE = path


def appdata():
    users = glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "AppData", "Roaming"))
    users = [u for u in users if "/Public/" not in u]
    assert users, "the prefix has no user folder"
    return os.path.join(users[0], "wrenlet_popup")


def x(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def visible(name):
    """The visible windows called `name`, compared as text (xdotool's own pattern match misses
    names outside ASCII, such as a Russian box's)."""
    return [window for window in x("search", "--onlyvisible", "--name", "")
            if subprocess.run(["xdotool", "getwindowname", window], capture_output=True,
                              text=True).stdout.rstrip("\n") == name]


def geometry(window):
    values = dict(line.split("=") for line in
                  subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                                 capture_output=True, text=True).stdout.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def probe(window_class):
    """(title, x, y, width, height, style, exstyle) of each visible window of a class, and the
    screen size."""
    done = subprocess.run(["wine", PROBE, window_class], capture_output=True, text=True, timeout=30)
    rows = [line.split("\t") for line in done.stdout.splitlines() if line]
    screen = next((r for r in rows if r[0] == "screen"), None)
    assert screen, f"the window probe did not finish (status {done.returncode}): {done.stdout!r} {done.stderr!r}"
    return [r for r in rows if r[0] != "screen"], (int(screen[1]), int(screen[2]))


def popups():
    return probe("WrenletPopupWindowClass")


def screen_pixel(left, top):
    """The (R, G, B) of the screen at one point."""
    shot = os.path.join(os.environ["WINEPREFIX"], "screen.png")
    subprocess.run(["import", "-window", "root", shot], check=True)
    text = subprocess.run(["convert", shot, "-crop", f"1x1+{left}+{top}", "-depth", "8", "txt:-"],
                          capture_output=True, text=True).stdout
    colour = text.splitlines()[-1].split("(")[1].split(")")[0].split(",")
    return tuple(int(float(c)) for c in colour[:3])


def dismiss_box(title):
    """Clicks OK on the message box called `title` (bottom centre of the box)."""
    assert desktop.wait_for(lambda: visible(title), 15), f"no box titled {title!r}"
    for _ in range(3):
        time.sleep(0.5)  # a box that has just been mapped may not take clicks yet
        boxes = visible(title)
        if not boxes:
            break
        left, top, width, height = geometry(boxes[0])
        x("mousemove", str(left + width // 2), str(top + height - 21), "click", "1")
        if desktop.wait_for(lambda: not visible(title), 3):
            break
    assert not visible(title), f"the {title!r} box stayed; on screen: {on_screen()}"


def on_screen():
    """Name and geometry of every visible window, topmost last, where the pointer is and over
    which window, and a picture of the screen kept in the prefix: what a failed click met."""
    shot = os.path.join(os.environ["WINEPREFIX"], f"failed-{time.strftime('%H%M%S')}.png")
    subprocess.run(["import", "-window", "root", shot], capture_output=True)
    pointer = subprocess.run(["xdotool", "getmouselocation"], capture_output=True, text=True).stdout.strip()
    described = [f"pointer {pointer}", f"screen kept in {shot}"]
    for window in x("search", "--onlyvisible", "--name", ""):
        name = subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True).stdout.strip()
        try:
            described.append(f"{name!r} at {geometry(window)}")
        except (KeyError, ValueError):
            described.append(f"{name!r}")
    return "; ".join(described)


def point_at_tray_icon():
    """Puts the pointer on the tray's first icon and waits until the display has the tray's own
    window under it: the menu opens at the icon, and a click meeting any other window there
    would be lost without a word. Says what is over the icon if that never happens."""
    tray = desktop.wait_for(lambda: visible("Wine System Tray"), 10)
    assert tray, f"no tray icon: {on_screen()}"
    left, top, _, _ = geometry(tray[0])
    x("mousemove", str(left + 10), str(top + 10))

    def under_pointer():
        location = dict(line.split("=") for line in subprocess.run(
            ["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True).stdout.split())
        return location.get("WINDOW")

    assert desktop.wait_for(lambda: under_pointer() == tray[0], 5), \
        f"another window is over the tray icon: {under_pointer()} rather than {tray[0]}; on screen: {on_screen()}"


def choose(row, love=False):
    """Opens the tray menu with a click on the icon and clicks its row-th entry, placed from the
    menu window's size: rows of one height, a separator after "Do not disturb" and one before
    "Exit", a thin frame. Rows: 0 "Open Wrenlet Popup", 1 the status line, 2 the Last.fm line,
    then, while a track can be loved (`love`), its item at 3; then "Do not disturb", two
    separated rows on, the autostart item and, last, "Exit" (3, 6 and 8 without the love item;
    4, 7 and 9 with it)."""
    point_at_tray_icon()
    x("click", "3")
    menus = desktop.wait_for(lambda: probe("#32768")[0], 5)
    assert menus, "the tray menu did not open"
    _, menu_left, menu_top, _, menu_height, _, _ = (int(v) if v.lstrip("-").isdigit() else v for v in menus[0])
    frame, separator = 3, 9
    rows = 10 if love else 9
    row_height = (menu_height - 2 * frame - 2 * separator) / rows
    y = menu_top + frame + row_height * (row + 0.5) + separator * ((row >= rows - 5) + (row >= rows - 1))
    x("mousemove", str(menu_left + 40), str(int(y)), "click", "1")
    assert desktop.wait_for(lambda: not probe("#32768")[0], 5), "the tray menu stayed open"


def run_value():
    """The program's Run value as written (the probe prints UTF-8; reg.exe would print a
    Cyrillic path as question marks)."""
    done = subprocess.run(["wine", PROBE, "--run-value"], capture_output=True, timeout=60)
    return done.stdout.decode("utf-8").strip() if done.returncode == 0 else None


def set_user_environment(name, value):
    """Sets a variable of the user's environment as Windows keeps it (read by every program
    started afterwards), through a UTF-16 .reg file so that any text survives."""
    escaped = value.replace("\\", "\\\\").replace('"', '\\"')
    text = f'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Environment]\r\n"{name}"="{escaped}"\r\n'
    file = os.path.join(os.environ["WINEPREFIX"], "environment.reg")
    with open(file, "wb") as f:
        f.write(b"\xff\xfe" + text.encode("utf-16-le"))
    subprocess.run(["wine", "regedit", "/S", "Z:" + file.replace("/", "\\")], check=True, capture_output=True,
                   timeout=60)


def restore_user_temp():
    """Wine's own %TEMP% and %TMP%: the profile's AppData\\Local\\Temp."""
    for name in ("TEMP", "TMP"):
        done = subprocess.run(["wine", "reg", "add", r"HKCU\Environment", "/v", name, "/t", "REG_EXPAND_SZ", "/d",
                               r"%USERPROFILE%\AppData\Local\Temp", "/f"], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, f"reg add {name}: status {done.returncode}: {done.stdout} {done.stderr}"


WINE_BROWSER = '"C:\\windows\\system32\\winebrowser.exe" "%1"'
HTTP_COMMAND = r"HKLM\Software\Classes\http\shell\open\command"


def stand_in_default_browser(record):
    """Makes the probe the prefix's handler of http addresses: each address the program opens is
    written to `record` (a Linux path) instead of reaching a browser. Wine reads the handler from
    the machine's classes only."""
    windows_record = "Z:" + os.path.abspath(record).replace("/", "\\")
    windows_probe = "Z:" + os.path.abspath(PROBE).replace("/", "\\")
    command = f'"{windows_probe}" --record "{windows_record}" "%1"'
    subprocess.run(["wine", "reg", "add", HTTP_COMMAND, "/ve", "/d", command, "/f"], check=True, capture_output=True,
                   timeout=60)


def restore_default_browser():
    subprocess.run(["wine", "reg", "add", HTTP_COMMAND, "/ve", "/d", WINE_BROWSER, "/f"], check=True,
                   capture_output=True, timeout=60)


def click_icon():
    """A left click on the tray icon."""
    point_at_tray_icon()
    x("click", "1")
