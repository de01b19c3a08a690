#!/bin/sh
# nortwick-desktop.exe on a system without a WebView2 runtime (wine has none): it ends with a
# non-zero status and an error that names what is missing and where to get it, and leaves
# nothing of its own behind but its log. Without a display wine refuses the error box at once,
# so nothing waits on it.
set -eu
program="$1"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(mktemp -d "${TMPDIR:-/tmp}/nortwick-no-runtime.XXXXXX")"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/data" "$root/host"
status=0
XDG_DATA_HOME="$root/data" NORTWICK_HOST_ROOT="$root/host" \
  timeout 90 "$here/wine-target.sh" "$program" >"$root/out" 2>"$root/err" || status=$?
fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$root/out"; echo "--- stderr"; cat "$root/err"; exit 1; }
[ "$status" -ne 0 ] || fail "it ended with status 0"
[ "$status" -ne 124 ] || fail "it did not end within 90 s"
grep -q "no WebView2 runtime is installed" "$root/err" || fail "the error does not name the missing runtime"
grep -q "https://developer.microsoft.com/microsoft-edge/webview2/" "$root/err" ||
  fail "the error does not name where to get the runtime"
left="$(cd "$root/data" && find . -mindepth 1 ! -path ./com.tidemark.desktop ! -path ./com.tidemark.desktop/logs ! -path './com.tidemark.desktop/logs/*')"
[ -z "$left" ] || fail "left behind: $left"
[ -z "$(ls -A "$root/host")" ] || fail "touched the machine-wide stand-ins"
echo "ok: status $status"
