#!/usr/bin/env bash
# Makes po/wrenlet_popup.pot anew from the texts the program passes to tr(), trn() and N_() and
# the window's page to t(), tn() and N_() (its HTML marks them with data-t), and merges it into
# each catalog (new texts come in untranslated; the catalog test then names them).
set -euo pipefail
cd "$(dirname "$0")/.."
template=po/wrenlet_popup.pot
options=(--from-code=UTF-8 --sort-by-file --add-location=file --no-wrap --package-name="Wrenlet Popup"
         --msgid-bugs-address=none)
git ls-files 'src/*.cpp' 'src/*.hpp' | sort | xargs xgettext "${options[@]}" --language=C++ \
  --keyword=tr --keyword=trn:1,2 --keyword=N_ --output="$template"
page=$(mktemp -d)
trap 'rm -rf "$page"' EXIT
cp web/app.js web/rules.js "$page/"
python3 po/page_texts.py web/index.html > "$page/index.html.js"
(cd "$page" && xgettext "${options[@]}" --language=JavaScript --keyword=t --keyword=tn:1,2 --keyword=N_ \
  --join-existing --output="$OLDPWD/$template" app.js rules.js index.html.js)
for catalog in po/*.po; do
  msgmerge --quiet --update --backup=none --no-wrap "$catalog" "$template"
done
