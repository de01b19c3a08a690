#!/bin/sh
# Runs a test program inside a private session bus with an unlocked keyring of its own, so
# that the Secret Service is reachable: with-secret-service.sh PROGRAM [ARGS...]
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export NORTWICK_TEST_SECRET_SERVICE=1
# The program starts only once the unlocked daemon owns the Secret Service name: asked earlier,
# the bus would start a second daemon of its own, whose collection is locked.
exec dbus-run-session -- sh -c '
  printf "test-keyring-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "the keyring daemon did not take the Secret Service name" >&2; exit 1; }
    sleep 0.1
  done
  exec "$@"' sh "$@"
