#!/usr/bin/env bash
# Starts the same private PulseAudio server the tests use, for trying the app or the capture code by hand.
#
#   tests/support/private-sound-server.sh start   # prints the export line for PULSE_SERVER
#   tests/support/private-sound-server.sh stop
#
# Sinks: "speaker" (default, 48 kHz stereo) and "micfeed" (48 kHz mono); source "microphone" (default)
# remaps micfeed's monitor. Play into it with: paplay --device=micfeed voice.wav
set -euo pipefail

state_file="${XDG_RUNTIME_DIR:-/tmp}/tonwick-private-sound-server"

start() {
  local d
  d=$(mktemp -d /tmp/tws.XXXXXX)  # short: the socket path must stay below 108 bytes
  mkdir -p "$d/home" "$d/config" "$d/state" "$d/run/pulse"
  chmod 700 "$d/run" "$d/run/pulse"
  echo "autospawn = no" > "$d/client.conf"
  HOME="$d/home" XDG_CONFIG_HOME="$d/config" XDG_RUNTIME_DIR="$d/run" PULSE_RUNTIME_PATH="$d/run/pulse" \
  PULSE_STATE_PATH="$d/state" PULSE_CLIENTCONFIG="$d/client.conf" \
    setsid pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no -n \
      -L "module-native-protocol-unix auth-anonymous=1 socket=$d/run/pulse/native" \
      -L "module-null-sink sink_name=speaker rate=48000 channels=2 format=float32le sink_properties=device.description=Speaker" \
      -L "module-null-sink sink_name=micfeed rate=48000 channels=1 format=float32le sink_properties=device.description=Microphone-Feed" \
      -L "module-remap-source master=micfeed.monitor source_name=microphone source_properties=device.description=Test-Microphone" \
      > "$d/server.log" 2>&1 &
  local pid=$!
  export PULSE_SERVER="unix:$d/run/pulse/native" PULSE_CLIENTCONFIG="$d/client.conf"
  for _ in $(seq 1 200); do
    if pactl info > /dev/null 2>&1; then break; fi
    sleep 0.025
  done
  pactl info > /dev/null || { cat "$d/server.log"; kill "$pid"; exit 1; }
  pactl set-default-sink speaker
  pactl set-default-source microphone
  # Keep-alive readers: an idle null sink holds back the first captured data by a second or two.
  for sink in speaker micfeed; do
    setsid parec --raw --latency-msec=10 --device=$sink.monitor > /dev/null 2>&1 &
    echo $! >> "$d/keepalive.pids"
  done
  for sink in speaker micfeed; do pactl suspend-sink $sink 1; pactl suspend-sink $sink 0; done
  printf '%s %s\n' "$pid" "$d" > "$state_file"
  echo "export PULSE_SERVER=$PULSE_SERVER PULSE_CLIENTCONFIG=$PULSE_CLIENTCONFIG"
}

stop() {
  [ -f "$state_file" ] || { echo "no private sound server is running" >&2; exit 1; }
  local pid d
  read -r pid d < "$state_file"
  if [ -f "$d/keepalive.pids" ]; then
    while read -r k; do kill "$k" 2>/dev/null || true; done < "$d/keepalive.pids"
  fi
  kill "$pid" 2>/dev/null || true
  rm -rf "$d" "$state_file"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
