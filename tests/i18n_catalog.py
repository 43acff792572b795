#!/usr/bin/env python3
"""Every text the sources pass to tr(), trn() and N_() has its translation in each catalog of po/,
none of them fuzzy, and each catalog compiles: a missing translation is a fault a user sees."""
import os
import re
import subprocess
import sys
import tempfile


def entries(path):
    """(msgid, [msgstr…], fuzzy) for every entry but the header; a text written over several
    quoted lines is read whole."""
    found = []
    for block in open(path, encoding="utf-8").read().split("\n\n"):
        fields, current = {}, None
        for line in block.splitlines():
            keyword = re.match(r'^(msgid|msgid_plural|msgstr(?:\[\d+\])?) "(.*)"$', line)
            if keyword:
                current = keyword.group(1)
                fields[current] = keyword.group(2)
            elif current and re.match(r'^"(.*)"$', line):
                fields[current] += line[1:-1]
            elif not line.startswith('"'):
                current = None
        if fields.get("msgid", "") == "" or block.lstrip().startswith("#~"):
            continue
        strings = [value for key, value in fields.items() if key.startswith("msgstr")]
        fuzzy = re.search(r"^#,.*\bfuzzy\b", block, re.M) is not None
        found.append((fields["msgid"], strings, fuzzy))
    return found


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    sources = subprocess.run(["git", "ls-files", "src/*.cpp", "src/*.hpp"], cwd=root, capture_output=True,
                             text=True, check=True).stdout.split()
    faults = []
    with tempfile.TemporaryDirectory() as work:
        template = os.path.join(work, "template.pot")
        subprocess.run(["xgettext", "--from-code=UTF-8", "--language=C++", "--keyword=tr", "--keyword=trn:1,2",
                        "--keyword=N_", "--msgid-bugs-address=none", "--output", template, *sorted(sources)],
                       cwd=root, check=True, capture_output=True)
        # The window's page: its script's t(), tn() and N_(), and what its HTML marks with data-t.
        marked = os.path.join(work, "index.html.js")
        with open(marked, "w", encoding="utf-8") as out:
            subprocess.run([sys.executable, os.path.join(root, "po", "page_texts.py"),
                            os.path.join(root, "web", "index.html")], stdout=out, check=True)
        subprocess.run(["xgettext", "--from-code=UTF-8", "--language=JavaScript", "--keyword=t", "--keyword=tn:1,2",
                        "--keyword=N_", "--msgid-bugs-address=none", "--join-existing", "--output", template,
                        os.path.join(root, "web", "app.js"), os.path.join(root, "web", "rules.js"), marked],
                       check=True, capture_output=True)
        wanted = {msgid for msgid, _, _ in entries(template)}
        for catalog in sorted(p for p in os.listdir(os.path.join(root, "po")) if p.endswith(".po")):
            path = os.path.join(root, "po", catalog)
            compiled = subprocess.run(["msgfmt", "--check", "-o", os.devnull, path], capture_output=True, text=True)
            if compiled.returncode != 0:
                faults.append(f"{catalog}: does not compile: {compiled.stderr.strip()}")
            have = {msgid: (strings, fuzzy) for msgid, strings, fuzzy in entries(path)}
            for msgid in sorted(wanted):
                strings, fuzzy = have.get(msgid, ([], False))
                if not strings or any(s == "" for s in strings):
                    faults.append(f"{catalog}: no translation of \"{msgid}\"")
                elif fuzzy:
                    faults.append(f"{catalog}: the translation of \"{msgid}\" is fuzzy")
    for fault in faults:
        print(fault)
    print(f"catalogs: {len(wanted)} texts, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
