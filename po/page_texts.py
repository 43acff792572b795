#!/usr/bin/env python3
"""The texts of the window's page that its HTML marks for translation (data-t, data-t-label,
data-t-placeholder), written as t("…") calls so that xgettext can take them like the script's:
page_texts.py web/index.html > texts.js"""
import html.parser
import json
import sys


VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Marked(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.texts, self.open = [], []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for name in ("data-t-label", "data-t-placeholder"):
            if attrs.get(name):
                self.texts.append(attrs[name])
        if tag not in VOID:
            self.open.append(("data-t" in attrs, []))

    def handle_endtag(self, tag):
        while self.open:
            marked, parts = self.open.pop()
            if marked:
                self.texts.append(" ".join("".join(parts).split()))
            if self.open:
                self.open[-1][1].extend(parts)
            return

    def handle_data(self, data):
        if self.open:
            self.open[-1][1].append(data)


def main():
    parser = Marked()
    parser.feed(open(sys.argv[1], encoding="utf-8").read())
    for text in dict.fromkeys(parser.texts):
        print(f"t({json.dumps(text, ensure_ascii=False)});")


if __name__ == "__main__":
    main()
