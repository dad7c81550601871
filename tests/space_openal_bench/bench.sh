#!/usr/bin/env bash
# The spatial mixer's benchmark beside its peer, in one run on one core: builds the native
# OpenAL Soft program with the host's gcc (Debian's libopenal-dev), times it on 1024 plainly
# panned looping sources before and after running space_bench.exe under Wine on the same
# scene, and prints the ratios. Run from the repository after scripts/test has built the test preset:
#   bash tests/space_openal_bench/bench.sh [core] [second core]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
core=${1:-1}
# The mixer renders on one thread, as OpenAL Soft does; the streaming thread of the streamed
# rows needs a core of its own, as it has in the game: space_bench gets this one as well.
other=${2:-$(( core == 0 ? 1 : 0 ))}
out="$root/build/test/tests/space_openal_bench"
mkdir -p "$out"
gcc -O2 -o "$out/openal_bench" "$root/tests/space_openal_bench/openal_bench.c" -lopenal -lm

# OpenAL Soft caps a context at 256 sources unless its configuration allows more.
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
printf '[general]\nsources = 1024\n' >"$conf"

# The peer runs before and after the mixer, a buffer per source and one shared buffer; the
# ratios use its faster median of the two, and space_bench times the scenes set against it
# twice (early and late) and gives its faster median too: one method on both sides.
peer() {
  local result
  result=$(ALSOFT_CONF="$conf" ALSOFT_LOGLEVEL=0 taskset -c "$core" "$out/openal_bench" 1024 "$@")
  echo "$result" >&2
  echo "$result" | awk '/openal_us_per_block_median/ {print $2}'
}
own1=$(peer)
shared1=$(peer shared)

# shellcheck source=../../scripts/test-env
source "$root/scripts/test-env"
trap 'qv_env_stop; rm -f "$conf"' EXIT
qv_env_start
ours=$(taskset -c "$core,$other" wine "$root/build/test/space/tests/space_bench.exe")
echo "$ours"

own2=$(peer)
shared2=$(peer shared)
panned=$(echo "$ours" | awk '/figure qv_space_1024_panned/ {print $3}')
airReverb=$(echo "$ours" | awk '/figure qv_space_1024_air_reverb / {print $3}')
distinct=$(echo "$ours" | awk '/figure qv_space_1024_air_reverb_distinct/ {print $3}')
streamed256=$(echo "$ours" | awk '/figure qv_space_256_streamed_ogg_ratio/ {print $3}')
streamed1024=$(echo "$ours" | awk '/figure qv_space_1024_streamed_ogg_ratio/ {print $3}')
shared256=$(echo "$ours" | awk '/figure qv_space_256_streamed_ogg_shared_ratio/ {print $3}')
shared1024=$(echo "$ours" | awk '/figure qv_space_1024_streamed_ogg_shared_ratio/ {print $3}')
stall=$(echo "$ours" | awk '/figure qv_space_stall_healthy_dry_blocks/ {print $3}')
pitch4=$(echo "$ours" | awk '/figure qv_space_32_streams_pitch4_dry_blocks/ {print $3}')
awk -v o1="$own1" -v o2="$own2" -v s1="$shared1" -v s2="$shared2" -v p="$panned" -v a="$airReverb" -v d="$distinct" \
    -v t256="$streamed256" -v t1024="$streamed1024" -v h256="$shared256" -v h1024="$shared1024" -v stall="$stall" \
    -v pitch4="$pitch4" 'BEGIN {
  own = (o1 < o2) ? o1 : o2; shared = (s1 < s2) ? s1 : s2
  printf "\nOpenAL Soft, 1024 plainly panned sources, fastest median: %.1f us per block (one shared buffer), %.1f (a buffer each)\n", shared, own
  printf "ratio qv_space 1024 panned / OpenAL Soft, same sound everywhere: %.3f\n", p / shared
  printf "ratio qv_space 1024 air + reverb / OpenAL Soft panned, same sound everywhere: %.3f (target below 1.0)\n", a / shared
  printf "ratio qv_space 1024 air + reverb / OpenAL Soft panned, a different sound each: %.3f\n", d / own
  printf "ratio streamed 10 s Ogg / decoded at load, device thread, a decoded sound each (like for like: every emitter reads memory of its own), 256 emitters: %.2f, 1024: %.2f (target 1.5 or less; valid only without dry reads)\n", t256, t1024
  printf "ratio streamed 10 s Ogg / decoded at load, device thread, one decoded sound all share (its frames stay in the cache), 256 emitters: %.2f, 1024: %.2f\n", h256, h1024
  printf "one file stalled 2 s among 8 looping streams: %d dry blocks on the 7 healthy ones (target 0; no peer: OpenAL Soft is given no files)\n", stall
  printf "32 looping streams at pitch 4 for 2 s: %d dry blocks among them (target 0; no peer: OpenAL Soft is given no files)\n", pitch4
}'
