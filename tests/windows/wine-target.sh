#!/bin/sh
# Runs a Windows program of ours under wine (scripts/wine-run) in the sandbox that the host's
# end-to-end tests set up for the Linux programs: the sandbox's data folder becomes the
# program's per-user data folders, and the sandbox paths the tests hand over are spelled as
# Windows paths (wine's drive Z: is the root of this file system).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
windows_path() { printf 'Z:%s' "$1" | tr '/' '\\'; }
if [ -n "${XDG_DATA_HOME:-}" ]; then
  NORTWICK_TEST_APP_DATA_ROOT="$(windows_path "$XDG_DATA_HOME")"
  export NORTWICK_TEST_APP_DATA_ROOT
fi
for name in NORTWICK_HOST_ROOT NORTWICK_RESOURCE_DIR NORTWICK_TEST_CA_FILE; do
  eval "value=\${$name:-}"
  case "$value" in
    /*) eval "$name=\"\$(windows_path \"\$value\")\""; export "$name" ;;
  esac
done
# The tests talk to the program while it runs: its streams are handed over as they are.
export NORTWICK_WINE_STREAM=1
exec "$here/../../scripts/wine-run" "$@"
