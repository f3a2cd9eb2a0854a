#!/usr/bin/env bash
# Cross-builds uidlist.exe and its tests for 64-bit Windows with MinGW-w64
# and runs the unit and end-to-end tests under Wine, in a Wine prefix of
# its own that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/uidlist-wine.XXXXXX")
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d"
export LC_ALL=C.UTF-8  # else Wine mangles non-ASCII arguments
boot_log="$WINEPREFIX.boot.log"
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX" "$boot_log"' EXIT

# Start the server and the prefix's services first: otherwise the first
# test would hang on a pipe inherited by the server it starts. Making the
# prefix failed once in a CI run, silently; it is then told, with what
# Wine said, and made once more.
boot_prefix() { wineserver -p && wine wineboot -i >"$boot_log" 2>&1; }
if ! boot_prefix; then
  echo "test-windows: making the Wine prefix failed; Wine said:" >&2
  cat "$boot_log" >&2 || true
  wineserver -k >/dev/null 2>&1 || true
  boot_prefix
fi

cmake --workflow --preset windows
