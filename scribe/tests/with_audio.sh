#!/usr/bin/env bash
# Runs a Windows test program under Wine while a Linux-side helper plays into the
# PulseAudio null sink what the program asks for, so the program records a known signal
# from the sink's monitor through its own audio stack.
#   with_audio.sh [--stereo-mix] -- wine program.exe [arguments]
# --stereo-mix loads a second null sink described "Stereo Mix" for the run (before the
# program starts: Wine lists its audio devices once per process) and unloads it after.
# The program writes requests into $QV_SCRIBE_AUDIO_CONTROL as NAME.req files holding
#   tone FREQUENCY AMPLITUDE SECONDS     play a sine, 48 kHz stereo, in the background
#   stop                                 end every playback started so far
# and waits for NAME.ok.
set -euo pipefail

mix=0
while [ $# -gt 0 ]; do
  case "$1" in
    --stereo-mix) mix=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done

control=$(mktemp -d /tmp/qv-scribe-audio.XXXXXX)
export QV_SCRIBE_AUDIO_CONTROL="$control"
helper_pid=
mix_module=

cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null || true
  if [ -f "$control/players" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done < "$control/players"
  fi
  [ -n "$mix_module" ] && pactl unload-module "$mix_module" 2>/dev/null || true
  rm -rf "$control"
}
trap cleanup EXIT

if [ "$mix" = 1 ]; then
  mix_module=$(pactl load-module module-null-sink sink_name=qv_scribe_mix \
    "sink_properties=\"device.description='Stereo Mix'\"")
fi

serve() {
  local pids=() request name words
  while true; do
    for request in "$control"/*.req; do
      [ -e "$request" ] || continue
      name=${request%.req}
      read -r -a words < "$request" || true
      case "${words[0]:-}" in
        tone)
          sox -q -n -t raw -r 48000 -e floating-point -b 32 -c 2 - \
              synth "${words[3]}" sine "${words[1]}" vol "${words[2]}" 2>/dev/null \
            | pacat --device=qv_null --format=float32le --rate=48000 --channels=2 --latency-msec=20 &
          pids+=($!)
          echo "$!" >> "$control/players"
          ;;
        stop)
          # $! of a pipeline is its last process, pacat; sox then ends on the broken pipe.
          for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
          pids=()
          ;;
      esac
      rm -f "$request"
      : > "$name.ok"
    done
    sleep 0.02
  done
}
serve &
helper_pid=$!

"$@"
