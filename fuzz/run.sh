#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds,
# starting from the committed seed corpus. Fails on any crash, leak, timeout or
# out-of-memory. New inputs go to a scratch corpus; the committed one is not changed.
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
status=0
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  echo "== $t: ${seconds}s"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$scratch/" \
      "$scratch/$t" "$root/fuzz/corpus/$t" 2>"$scratch/$t.log"; then
    tail -n 60 "$scratch/$t.log"
    for a in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
      [ -e "$a" ] && echo "failing input: $(basename "$a") $(od -An -tx1 "$a" | head -c 600)"
    done
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$scratch/$t.log" | tail -n 2
  fi
done
exit $status
