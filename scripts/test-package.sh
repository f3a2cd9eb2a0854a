#!/usr/bin/env bash
# Builds the Debian package as docs/building.md says, after the quick
# start's first command, checks it with lintian, installs it with dpkg,
# runs the installed uidlist on copies of the example list (stale, then
# fresh), checks its man page and changelog, and removes the package again;
# then installs from source into a directory of its own and checks what is
# there. Needs root (or sudo) for dpkg.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh  # lintian, groff and man-db for the checks below
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# The package commands of docs/building.md, taken from the block after its
# mark, run as a user runs them after the quick start's first command.
scripts/run-example.sh >/dev/null
package_commands=$(sed -n '/^<!-- scripts\/test-package.sh runs these lines -->$/,/^```$/p' \
  docs/building.md | sed '1,2d;$d')
if [ -z "$package_commands" ]; then
  echo "docs/building.md: no package commands after the mark" >&2
  exit 1
fi
rm -f build/tool/uidlist_*.deb
if ! package_log=$(sh -ex -c "$package_commands" 2>&1); then
  printf '%s\n' "$package_log" >&2
  echo "the package commands of docs/building.md failed" >&2
  exit 1
fi
package=$(ls build/tool/uidlist_*_*.deb)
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

# The install from source of docs/building.md, into a directory of its own.
DESTDIR="$work/root" cmake --install build/tool --strip >/dev/null
check "install from source puts the tool, man page and docs in place" \
  "bin/uidlist share/doc/uidlist/changelog.gz share/doc/uidlist/copyright share/man/man1/uidlist.1.gz" \
  "$(cd "$work/root/usr/local" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//')"

echo "packaging: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
