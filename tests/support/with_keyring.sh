#!/usr/bin/env bash
# Runs a command with a private D-Bus session bus and an unlocked gnome-keyring (the Secret
# Service), in a throwaway HOME, and stops both afterwards.
set -euo pipefail
work=$(mktemp -d)
cleanup() {
  [ -n "${keyring_pid:-}" ] && kill "$keyring_pid" 2>/dev/null || true
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/home/.local/share"
unset DISPLAY

dbus-daemon --session --nofork --nopidfile --address="unix:dir=$work" --print-address=3 >/dev/null 2>&1 3>"$work/bus-address" &
bus_pid=$!
for _ in $(seq 100); do [ -s "$work/bus-address" ] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus-address")
export DBUS_SESSION_BUS_ADDRESS

# A non-empty password: an empty one makes the daemon try to prompt.
printf %s "wrenlet-test-keyring" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring_pid=$!
for _ in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
       string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.05
done

"$@"
