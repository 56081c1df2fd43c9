# A private Secret Service for the tests labelled `keyring`: a D-Bus session bus of its own with
# gnome-keyring-daemon on it, whose login keyring is unlocked with a throw-away password and kept
# in the test environment's folder.
#
# Only ORVELLA_TEST_SECRET_BUS carries this bus's address; the keyring tests adopt it as their
# DBUS_SESSION_BUS_ADDRESS themselves. DBUS_SESSION_BUS_ADDRESS is left as it was for every other
# test (the Qt tests set "disabled:" on their own), so no other test meets this bus, and no test
# ever reaches the desktop's own keyring. When dbus-daemon or gnome-keyring-daemon is missing or
# the service does not come up, this says so and the keyring tests skip; the rest still runs.
# Sourced by test_env_start in scripts/test-env.sh.

orvella_keyring_start() {
  local dir="$TEST_ENV_DIR/keyring"
  mkdir -p "$dir/data"
  unset ORVELLA_TEST_SECRET_BUS
  if ! command -v dbus-daemon >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
    echo "keyring.sh: dbus-daemon or gnome-keyring-daemon is missing; the keyring tests will skip" >&2
    return 0
  fi

  # Services the bus might activate keep their files in the test folder too.
  local address="" bus_pid=""
  { read -r address && read -r bus_pid; } < <(
    env XDG_DATA_HOME="$dir/data" dbus-daemon --session --nopidfile --fork \
      --address="unix:path=$dir/bus" --print-address=1 --print-pid=1 2>>"$dir/bus.log"
  ) || true
  if [ -z "$address" ] || [ -z "$bus_pid" ]; then
    echo "keyring.sh: the private D-Bus session bus did not start; the keyring tests will skip" >&2
    cat "$dir/bus.log" >&2
    return 0
  fi
  test_env_on_stop "kill $bus_pid 2>/dev/null; for _ in \$(seq 1 50); do kill -0 $bus_pid 2>/dev/null || break; sleep 0.05; done"

  # --unlock reads the keyring's password from standard input; any non-empty one will do.
  printf '%s' "orvella-test-keyring" |
    env DBUS_SESSION_BUS_ADDRESS="$address" XDG_DATA_HOME="$dir/data" \
      gnome-keyring-daemon --foreground --unlock --components=secrets >>"$dir/keyring.log" 2>&1 &
  local keyring_pid=$!
  test_env_on_stop "kill $keyring_pid 2>/dev/null; wait $keyring_pid 2>/dev/null"

  for _ in $(seq 1 100); do
    if dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
      export ORVELLA_TEST_SECRET_BUS="$address"
      return 0
    fi
    sleep 0.05
  done
  echo "keyring.sh: the Secret Service did not come up; the keyring tests will skip" >&2
  cat "$dir/keyring.log" >&2
  return 0
}

orvella_keyring_start
