#!/bin/sh
# The programs of a release build carry none of the test-only settings: no environment variable
# chooses the resource folder (the guard and the core that run), the stand-ins' machine, a test
# CA, a test host or a test key. Arguments: the programs.
set -eu
[ "$#" -gt 0 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }
status=0
for program in "$@"; do
  for name in NORTWICK_RESOURCE_DIR NORTWICK_HOST_ROOT NORTWICK_TEST_; do
    if grep -a -q "$name" "$program"; then
      echo "FAIL: $program reads $name"
      status=1
    fi
  done
done
[ "$status" -ne 0 ] || echo "ok: no test-only settings in $*"
exit "$status"
