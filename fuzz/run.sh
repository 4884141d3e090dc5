#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds,
# starting from the committed seed corpus, as many at once as there are cores. Fails on
# any crash, leak, timeout or out-of-memory. New inputs go to a scratch corpus; the
# committed one is not changed.
#
#   fuzz/run.sh 60
#
# VUMO_FUZZ_BUILD chooses the build folder (default: build-fuzz beside this repo's root).
set -euo pipefail

seconds="${1:?usage: fuzz/run.sh <seconds>}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VUMO_FUZZ_BUILD:-$root/build-fuzz}"
targets=(frame_reader_fuzz dispatch_fuzz screen_fuzz jsonlines_fuzz sse_fuzz)

if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUMO_FUZZ=ON -DVUMO_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j"${VUMO_FUZZ_JOBS:-2}" "${targets[@]}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"

# Each target runs on one core; as many run at once as there are cores
# (VUMO_FUZZ_PARALLEL), and their reports follow in the targets' order.
fuzz_one() {
  local t=$1 rc=0
  mkdir -p "$scratch/$t"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$scratch/$t-" \
    "$scratch/$t" "$root/fuzz/corpus/$t" 2>"$scratch/$t.log" || rc=$?
  echo "$rc" >"$scratch/$t.status"
}
parallel="${VUMO_FUZZ_PARALLEL:-$(nproc)}"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "== $t: ${seconds}s"
  fuzz_one "$t" &
done
wait

status=0
for t in "${targets[@]}"; do
  if [ "$(cat "$scratch/$t.status" 2>/dev/null)" != 0 ]; then
    echo "== $t failed"
    tail -n 60 "$scratch/$t.log"
    for a in "$scratch/$t-"crash-* "$scratch/$t-"leak-* "$scratch/$t-"timeout-* "$scratch/$t-"oom-*; do
      [ -e "$a" ] && echo "failing input: $(basename "$a") $(od -An -tx1 "$a" | head -c 600)"
    done
    status=1
  else
    echo "== $t: $(grep -E "stat::number_of_executed_units" "$scratch/$t.log" | tail -n 1)"
  fi
done
exit $status
