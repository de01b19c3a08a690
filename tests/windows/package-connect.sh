#!/bin/sh
# Lays the Windows build's program folder out in a fresh folder as `cmake --install` makes it,
# puts the test harness beside the client, and runs the test program under wine against it
# (NORTWICK_PACKAGE_DIR names the folder as a Windows path). Arguments: cmake, the build
# folder, the test program.
set -eu
cmake="$1"
build="$2"
program="$3"
here="$(cd "$(dirname "$0")" && pwd)"
folder="$(mktemp -d "${TMPDIR:-/tmp}/nortwick-package.XXXXXX")"
trap 'rm -rf "$folder"' EXIT
"$cmake" --install "$build" --prefix "$folder/program" >/dev/null
"$cmake" --install "$build" --prefix "$folder/program" --component harness >/dev/null
NORTWICK_PACKAGE_DIR="$(printf 'Z:%s' "$folder/program" | tr '/' '\\')"
export NORTWICK_PACKAGE_DIR
status=0
"$here/../../scripts/wine-run" "$program" || status=$?
exit "$status"
