# Sourced by the test script: private services the tests talk to (sound server, secret service).
# Every scripts/test-env.d/*.sh is sourced by test_env_start; a snippet that starts something
# registers how to end it with `test_env_on_stop "command"`. test_env_stop runs those in reverse.

TEST_ENV_DIR=""
TEST_ENV_STOP=()

test_env_on_stop() { TEST_ENV_STOP+=("$1"); }

test_env_start() {
  TEST_ENV_DIR="$(mktemp -d /tmp/orvella-test-env.XXXXXX)"
  export TEST_ENV_DIR
  export XDG_RUNTIME_DIR="$TEST_ENV_DIR/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  for f in scripts/test-env.d/*.sh; do
    [ -e "$f" ] || continue
    # shellcheck disable=SC1090
    source "$f"
  done
}

test_env_stop() {
  # No `local` here: this also runs from the EXIT trap after a failed snippet.
  for ((_test_env_i = ${#TEST_ENV_STOP[@]} - 1; _test_env_i >= 0; _test_env_i--)); do
    eval "${TEST_ENV_STOP[$_test_env_i]}" || true
  done
  TEST_ENV_STOP=()
  [ -n "$TEST_ENV_DIR" ] && rm -rf "$TEST_ENV_DIR"
  TEST_ENV_DIR=""
}
