#!/usr/bin/env bash
# Makes po/wrenlet_popup.pot anew from the texts the sources pass to tr(), trn() and N_(), and
# merges it into each catalog (new texts come in untranslated; the catalog test then names them).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files 'src/*.cpp' 'src/*.hpp' | sort | xargs xgettext --from-code=UTF-8 --language=C++ \
  --keyword=tr --keyword=trn:1,2 --keyword=N_ --sort-by-file --add-location=file --no-wrap --package-name="Wrenlet Popup" \
  --msgid-bugs-address=none --output=po/wrenlet_popup.pot
for catalog in po/*.po; do
  msgmerge --quiet --update --backup=none --no-wrap "$catalog" po/wrenlet_popup.pot
done
