#!/usr/bin/env bash
# The model check on a 300 MB file beside a bare BCrypt loop (both under Wine, same run)
# and sha256sum (Linux) on the same file; prints each rate and the ratios.
#   bash scribe/tests/bench_model_check.sh [FILE]     (inside the test environment)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bench="$root/build/test/scribe/tests/scribe_model_check_bench.exe"
file=${1:-}
made=
if [ -z "$file" ]; then
  file=$(mktemp /tmp/qv-scribe-model.XXXXXX)
  made=$file
  head -c 300000000 /dev/urandom > "$file"
fi
trap '[ -n "$made" ] && rm -f "$made"' EXIT
rounds=3

cat "$file" > /dev/null   # into the page cache, so every reader meets the same cache
digest=$(sha256sum "$file" | cut -d' ' -f1)
best=
for _ in $(seq $rounds); do
  start=$(date +%s.%N)
  sha256sum "$file" > /dev/null
  t=$(echo "$(date +%s.%N) - $start" | bc -l)
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
done
out=$(wine "$bench" "Z:$file" "$digest" $rounds)
echo "$out"
size=$(stat -c %s "$file")
ours=$(echo "$out" | awk '/^model check +[0-9]/{print $3}')
printf 'sha256sum     %.3f s  %.0f MB/s\n' "$best" "$(echo "$size / 1000000 / $best" | bc -l)"
printf 'model check / sha256sum time: %.3f\n' "$(echo "$ours / $best" | bc -l)"
