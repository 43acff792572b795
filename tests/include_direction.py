#!/usr/bin/env python3
"""Every folder of src/ includes only from itself and the folders below it, so the program reads
from the bottom up: pixels never know about popups, popups never about the desktop."""
import pathlib
import re
import sys

ORDER = ["util", "i18n", "config", "net", "render", "popup", "plays", "rules", "lastfm", "listenbrainz", "state", "scrobbling", "server",
         "window", "desktop"]


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    faults = []
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    for unknown in sorted(folders - set(ORDER)):
        faults.append(f"src/{unknown}/ has no place in the order: add it to {__file__}")
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".in") or path.parent == src:
            continue
        room = path.relative_to(src).parts[0]
        if room not in ORDER:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            found = re.match(r'\s*#\s*include\s+"([a-z_]+)/', line)
            if found and found.group(1) in ORDER and ORDER.index(found.group(1)) > ORDER.index(room):
                faults.append(f"{path.relative_to(src)}:{number}: {room}/ includes {found.group(1)}/, which is above it")
    for fault in faults:
        print(fault)
    print(f"include direction: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
