#!/usr/bin/env bash
# Instructions per 1024-frame block of the renderer alone, as callgrind counts them: the
# scene of the benchmark's 1024 emitters (panned, or with air absorption and the reverb),
# built for Linux with the Windows build's flags. Deterministic, so two versions of the
# renderer can be compared on a busy machine; the checksum shows whether they render the
# same samples, and with a third argument each writes its raw output for a closer look.
#   bash space/tests/render_count.sh [air_reverb|panned] [blocks] [raw output file]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scene=${1:-air_reverb}
blocks=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O3 -DNDEBUG -Wall -Wextra -Werror -I "$root/space" "$root/space/tests/render_count.cpp" "$root/space/mixer.cpp" \
  -o "$work/render_count"
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/callgrind.out" \
  "$work/render_count" "$scene" "$blocks" ${3:+"$3"} 2>"$work/valgrind.log"
total=$(awk '/Collected :/ {print $4}' "$work/valgrind.log")
echo "instructions per block: $(( total / blocks )) ($scene, $blocks blocks)"
callgrind_annotate "$work/callgrind.out" 2>/dev/null | awk '/file:function/ {on = 1; getline; next} on && NF {print}' | head -8
