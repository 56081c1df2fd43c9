# A private PulseAudio daemon for the tests labelled `audio`: two null sinks (the speakers and
# the far end of a virtual microphone), the microphone itself remapped from the second sink's
# monitor, PULSE_SERVER pointing the tests (and the players they start) at it, and
# ORVELLA_TEST_MIC_SINK naming the sink whose sound the microphone hears.
# Sourced by test_env_start in scripts/test-env.sh.

# Says what went wrong, ends the daemon if it runs, and fails. A failing snippet ends the test
# script, whose own clean-up cannot be relied on from inside test_env_start.
orvella_pulse_fail() {
  echo "pulseaudio.sh: $1; the daemon's log follows" >&2
  cat "$TEST_ENV_DIR/pulse/daemon.log" >&2 2>/dev/null || true
  if [ -n "${2:-}" ]; then kill "$2" 2>/dev/null || true; fi
  return 1
}

orvella_pulse_start() {
  local dir="$TEST_ENV_DIR/pulse"
  mkdir -p "$dir/state"
  # Keep the daemon's runtime and state files inside the test environment.
  export PULSE_RUNTIME_PATH="$dir"
  export PULSE_STATE_PATH="$dir/state"
  unset PULSE_SERVER

  # As root the daemon warns that it is meant for --system, and runs all the same.
  pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --use-pid-file=yes \
    --log-target="file:$dir/daemon.log" \
    --load="module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$dir/native" \
    --load="module-null-sink sink_name=orvella_speakers rate=48000 sink_properties=device.description=Speakers" \
    --load="module-null-sink sink_name=orvella_mic_sink rate=48000 sink_properties=device.description=Microphone_feed" \
    --load="module-remap-source source_name=orvella_mic master=orvella_mic_sink.monitor source_properties=device.description=Microphone" \
    2>>"$dir/daemon.log" || {
    orvella_pulse_fail "the sound server did not start"
    return 1
  }

  local pid=""
  for _ in $(seq 1 100); do
    pid="$(cat "$dir/pid" 2>/dev/null || true)"
    [ -n "$pid" ] && [ -S "$dir/native" ] && break
    sleep 0.05
  done
  if [ -z "$pid" ] || [ ! -S "$dir/native" ]; then
    orvella_pulse_fail "the sound server's socket did not appear" "$pid"
    return 1
  fi
  export PULSE_SERVER="unix:$dir/native"
  export ORVELLA_TEST_MIC_SINK=orvella_mic_sink

  # A module that fails to load does not stop the daemon: check that every device is there.
  local sinks sources
  sinks="$(pactl list short sinks || true)"
  sources="$(pactl list short sources || true)"
  if ! { grep -q orvella_mic_sink <<<"$sinks" && grep -q 'orvella_mic[[:space:]]' <<<"$sources" &&
    pactl set-default-sink orvella_speakers && pactl set-default-source orvella_mic; }; then
    orvella_pulse_fail "the sound server's devices are missing" "$pid"
    return 1
  fi
  test_env_on_stop "kill $pid 2>/dev/null; for _ in \$(seq 1 50); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done"

  # A null sink renders in 2 s blocks unless something asks for less: without a low-latency
  # reader on its monitor, the first audio a new capture sees comes up to 2 s late.
  local monitor keeper
  for monitor in orvella_speakers.monitor orvella_mic_sink.monitor; do
    parec --raw --latency-msec=20 -d "$monitor" >/dev/null 2>>"$dir/daemon.log" &
    keeper=$!
    test_env_on_stop "kill $keeper 2>/dev/null; wait $keeper 2>/dev/null"
  done
  # The block under way when they connected would still take its 2 s: wait for both readers,
  # then restart the sinks so that they render in short blocks from now on.
  local outputs
  for _ in $(seq 1 100); do
    outputs="$(pactl list short source-outputs || true)"
    [ "$(grep -c protocol-native <<<"$outputs" || true)" -ge 2 ] && break
    sleep 0.02
  done
  local sink
  for sink in orvella_speakers orvella_mic_sink; do
    pactl suspend-sink "$sink" 1 >/dev/null && pactl suspend-sink "$sink" 0 >/dev/null || true
  done
}

orvella_pulse_start
