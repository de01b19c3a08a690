#!/bin/sh
# Runs a test program inside a private session bus with an unlocked keyring of its own, so
# that the Secret Service is reachable: with-secret-service.sh PROGRAM [ARGS...]
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export NORTWICK_TEST_SECRET_SERVICE=1
exec dbus-run-session -- sh -c '
  printf "test-keyring-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@"
