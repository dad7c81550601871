#!/usr/bin/env bash
# The spatial mixer's benchmark beside its peer, in one run on one core: builds the native
# OpenAL Soft program with the host's gcc (Debian's libopenal-dev), times it on 1024 plainly
# panned looping sources, then runs space_bench.exe under Wine on the same scene and prints
# the ratios. Run from the repository after scripts/test has built the test preset:
#   bash tests/space_openal_bench/bench.sh [core]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
core=${1:-1}
out="$root/build/test/tests/space_openal_bench"
mkdir -p "$out"
gcc -O2 -o "$out/openal_bench" "$root/tests/space_openal_bench/openal_bench.c" -lopenal -lm

# OpenAL Soft caps a context at 256 sources unless its configuration allows more.
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
printf '[general]\nsources = 1024\n' >"$conf"

peer=$(ALSOFT_CONF="$conf" ALSOFT_LOGLEVEL=0 taskset -c "$core" "$out/openal_bench" 1024)
echo "$peer"
median=$(echo "$peer" | awk '/openal_us_per_block_median/ {print $2}')
shared=$(ALSOFT_CONF="$conf" ALSOFT_LOGLEVEL=0 taskset -c "$core" "$out/openal_bench" 1024 shared)
echo "$shared"
sharedMedian=$(echo "$shared" | awk '/openal_us_per_block_median/ {print $2}')

# shellcheck source=../../scripts/test-env
source "$root/scripts/test-env"
trap 'qv_env_stop; rm -f "$conf"' EXIT
qv_env_start
taskset -c "$core" wine "$root/build/test/space/tests/space_bench.exe" "$median" "$sharedMedian"
