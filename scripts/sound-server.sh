#!/usr/bin/env bash
# A private sound server for the audio tests, every file of it inside one folder:
#
#   scripts/sound-server.sh start pulseaudio|pipewire DIR
#   scripts/sound-server.sh stop DIR
#
# Both kinds serve the PulseAudio protocol on their own socket and carry the same devices: two
# null sinks, orvella_speakers (the default sink) and orvella_mic_sink (the far end of a virtual
# microphone), and orvella_mic (the default source), remapped from the second sink's monitor.
# `pipewire` is pipewire, wireplumber and pipewire-pulse on a D-Bus session bus of their own, with
# no hardware monitors and no systemd.
#
# start prints shell assignments:
#   SOUND_SERVER          the address to put in PULSE_SERVER
#   SOUND_SERVER_PID      the process serving the protocol (pulseaudio, pipewire-pulse)
#   SOUND_SERVER_CORE_PID the process holding the audio graph (pulseaudio, pipewire)
# and records every process it started in DIR/pids; stop ends them, newest first. A start that
# fails says why on standard error, ends what it started and exits non-zero.
set -uo pipefail

die() {
  echo "sound-server.sh: $1" >&2
  for log in "$DIR"/*.log; do
    [ -s "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  stop_all
  exit 1
}

# Runs a command in the background, detached from our standard streams, and records its pid.
spawn() {
  local log="$1"
  shift
  "$@" </dev/null >>"$DIR/$log" 2>&1 &
  LAST_PID=$!
  echo "$LAST_PID" >>"$DIR/pids"
}

stop_all() {
  [ -f "$DIR/pids" ] || return 0
  local pids pid
  pids="$(tac "$DIR/pids")"
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 60); do
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && break; done
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  for pid in $pids; do kill -9 "$pid" 2>/dev/null || true; done
  rm -f "$DIR/pids"
}

# Polls `$@` every 50 ms for up to 10 s.
wait_for() {
  for _ in $(seq 1 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

ctl() { PULSE_SERVER="$SOUND_SERVER" pactl "$@"; }

has_device() { ctl list short "$1" | cut -f2 | grep -qx "$2"; }

is_default() { [ "$(ctl "get-default-$1")" = "$2" ]; }

load_devices() {
  ctl load-module module-null-sink sink_name=orvella_speakers rate=48000 \
    sink_properties=device.description=Speakers >/dev/null || die "could not load the speakers"
  ctl load-module module-null-sink sink_name=orvella_mic_sink rate=48000 \
    sink_properties=device.description=Microphone_feed >/dev/null || die "could not load the microphone's feed"
  wait_for has_device sources orvella_mic_sink.monitor || die "the microphone's feed has no monitor"
  ctl load-module module-remap-source source_name=orvella_mic master=orvella_mic_sink.monitor \
    source_properties=device.description=Microphone >/dev/null || die "could not load the microphone"
  wait_for has_device sinks orvella_speakers || die "the speakers did not appear"
  wait_for has_device sources orvella_mic || die "the microphone did not appear"
  ctl set-default-sink orvella_speakers && ctl set-default-source orvella_mic || die "could not set the defaults"
  # The session manager of PipeWire applies the choice a moment later.
  wait_for is_default sink orvella_speakers || die "orvella_speakers did not become the default sink"
  wait_for is_default source orvella_mic || die "orvella_mic did not become the default source"
}

start_pulseaudio() {
  mkdir -p "$DIR/state"
  SOUND_SERVER="unix:$DIR/native"
  # As root the daemon warns that it is meant for --system, and runs all the same.
  spawn daemon.log env PULSE_RUNTIME_PATH="$DIR" PULSE_STATE_PATH="$DIR/state" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --log-target=stderr \
    --load="module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$DIR/native"
  SOUND_SERVER_PID=$LAST_PID
  SOUND_SERVER_CORE_PID=$LAST_PID
  wait_for test -S "$DIR/native" || die "pulseaudio's socket did not appear"
  wait_for ctl info || die "pulseaudio does not answer"
  load_devices

  # A null sink renders in 2 s blocks unless something asks for less: without a low-latency
  # reader on its monitor, the first audio a new capture sees comes up to 2 s late.
  local monitor
  for monitor in orvella_speakers.monitor orvella_mic_sink.monitor; do
    spawn keepers.log env PULSE_SERVER="$SOUND_SERVER" \
      sh -c 'exec parec --raw --latency-msec=20 --property=orvella.keeps="$1" -d "$1" >/dev/null' sh "$monitor"
  done
  # The block under way when they connected would still take its 2 s: wait for both readers,
  # then restart the sinks so that they render in short blocks from now on.
  readers() { [ "$(ctl list short source-outputs | grep -c .)" -ge 2 ]; }
  wait_for readers || die "the monitor readers did not connect"
  local sink
  for sink in orvella_speakers orvella_mic_sink; do
    ctl suspend-sink "$sink" 1 >/dev/null && ctl suspend-sink "$sink" 0 >/dev/null || true
  done
}

start_pipewire() {
  local runtime="$DIR/runtime"
  mkdir -p "$runtime" "$DIR/config/wireplumber/main.lua.d" "$DIR/config/wireplumber/bluetooth.lua.d" "$DIR/state"
  chmod 700 "$runtime"
  # Same names as the packaged files, so they replace them: no sound cards, cameras or Bluetooth,
  # only the devices loaded below.
  cat >"$DIR/config/wireplumber/main.lua.d/90-enable-all.lua" <<'EOF'
load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("intended-roles.lua")
EOF
  : >"$DIR/config/wireplumber/bluetooth.lua.d/90-enable-all.lua"

  local address="" bus_pid=""
  { read -r address && read -r bus_pid; } < <(
    dbus-daemon --session --nopidfile --fork --address="unix:path=$DIR/bus" \
      --print-address=1 --print-pid=1 </dev/null 2>>"$DIR/bus.log"
  )
  [ -n "$bus_pid" ] || die "the private D-Bus session bus did not start"
  echo "$bus_pid" >>"$DIR/pids"

  local environment=(env -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u PULSE_STATE_PATH -u DISPLAY -u WAYLAND_DISPLAY
    DBUS_SESSION_BUS_ADDRESS="$address" XDG_RUNTIME_DIR="$runtime" PIPEWIRE_RUNTIME_DIR="$runtime"
    XDG_CONFIG_HOME="$DIR/config" XDG_STATE_HOME="$DIR/state" XDG_DATA_HOME="$DIR/state" HOME="$DIR")
  spawn pipewire.log "${environment[@]}" pipewire
  SOUND_SERVER_CORE_PID=$LAST_PID
  wait_for test -S "$runtime/pipewire-0" || die "pipewire's socket did not appear"
  spawn wireplumber.log "${environment[@]}" wireplumber
  spawn pipewire-pulse.log "${environment[@]}" pipewire-pulse
  SOUND_SERVER_PID=$LAST_PID
  SOUND_SERVER="unix:$runtime/pulse/native"
  wait_for test -S "$runtime/pulse/native" || die "pipewire-pulse's socket did not appear"
  wait_for ctl info || die "pipewire-pulse does not answer"
  load_devices
}

command="${1:-}"
case "$command" in
  start)
    kind="${2:-}"
    DIR="${3:?usage: sound-server.sh start pulseaudio|pipewire DIR}"
    mkdir -p "$DIR" && DIR="$(cd "$DIR" && pwd)"
    : >"$DIR/pids"
    case "$kind" in
      pulseaudio) command -v pulseaudio >/dev/null || die "pulseaudio is not installed"; start_pulseaudio ;;
      pipewire)
        for tool in pipewire wireplumber pipewire-pulse dbus-daemon; do
          command -v "$tool" >/dev/null || die "$tool is not installed"
        done
        start_pipewire
        ;;
      *) echo "usage: sound-server.sh start pulseaudio|pipewire DIR" >&2; exit 2 ;;
    esac
    echo "SOUND_SERVER=$SOUND_SERVER"
    echo "SOUND_SERVER_PID=$SOUND_SERVER_PID"
    echo "SOUND_SERVER_CORE_PID=$SOUND_SERVER_CORE_PID"
    ;;
  stop)
    DIR="${2:?usage: sound-server.sh stop DIR}"
    stop_all
    ;;
  *)
    echo "usage: sound-server.sh start pulseaudio|pipewire DIR | stop DIR" >&2
    exit 2
    ;;
esac
