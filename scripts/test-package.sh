#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it with dpkg,
# runs the installed uidlist on copies of the example list (stale, then
# fresh), checks its man page and changelog, and removes the package again.
# Needs root (or sudo) for dpkg.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
(cd build/release && rm -f uidlist_*.deb && cpack -G DEB >/dev/null 2>&1)
package=$(ls build/release/uidlist_*_*.deb)
echo "package: $package"

work=$(mktemp -d)
trap '"${as_root[@]}" dpkg -r uidlist >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"${as_root[@]}" dpkg -i "$package" >/dev/null

failures=0
passes=0
check() {  # NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
    passes=$((passes + 1))
  else
    echo "FAILED: $1"; echo "  expected: $2"; echo "  actual:   $3"
    failures=$((failures + 1))
  fi
}

# Every error and warning fails the check, and so does lintian failing to
# run; informational, pedantic and experimental tags are only shown.
lintian_status=0
lintian_report=$(lintian --fail-on error,warning --display-info --pedantic \
  --display-experimental --tag-display-limit 0 "$package" 2>&1) || lintian_status=$?
lintian_report=$(grep -v '^running with root privileges is not recommended!$' \
  <<<"$lintian_report" || true)
[ -z "$lintian_report" ] || printf 'lintian:\n%s\n' "$lintian_report"
lintian_faults=$(grep -E '^[EW]: ' <<<"$lintian_report" || true)
[ -n "$lintian_faults" ] || [ "$lintian_status" -eq 0 ] ||
  lintian_faults="lintian ended with status $lintian_status"
check "lintian finds no error or warning" "" "$lintian_faults"

cp examples/list.txt "$work/list.txt"
cd "$work"
check "stale list is rewritten" \
  $'Hash has changed, bumping version\nSuccessfully updated: "list.txt"' \
  "$(/usr/bin/uidlist list.txt)"
check "rewritten list has the next version" "version:42" "$(sed -n 2p list.txt)"
check "fresh list is unchanged" 'No changes detected: "list.txt"' \
  "$(/usr/bin/uidlist list.txt)"
check "exit status of a missing file" 1 "$(/usr/bin/uidlist missing.txt 2>/dev/null; echo $?)"
cd - >/dev/null

page=$(man -w uidlist)
check "man page is installed compressed" /usr/share/man/man1/uidlist.1.gz "$page"
check "man page renders without warnings" "" \
  "$(zcat "$page" | groff -man -Tutf8 -ww 2>&1 >/dev/null)"
check "package depends on what the binary needs" "libc6 (>= 2.36)" \
  "$(dpkg-query -W -f='${Depends}' uidlist)"
check "changelog is installed and names this version" \
  "uidlist ($(dpkg-query -W -f='${Version}' uidlist))" \
  "$(zcat /usr/share/doc/uidlist/changelog.gz | head -1 | cut -d' ' -f1-2)"

"${as_root[@]}" dpkg -r uidlist >/dev/null
check "package is removed" "" "$(command -v uidlist || true)"

echo "packaging: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
