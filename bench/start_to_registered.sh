#!/usr/bin/env bash
# Start to registered: the time from starting `vumo-node serve` to its "registered with
# edge" log line, against the development edge on loopback (the node's 100 ms pause before
# registering is part of it). Prints each start and the median of N starts (default 20).
#
#   bash bench/start_to_registered.sh [build-dir] [starts]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
starts=${2:-20}
prefix=vumo-start
# shellcheck source=bench/edge_setup.sh
source bench/edge_setup.sh

times=()
for i in $(seq "$starts"); do
  began=$(date +%s.%N)
  (cd "$work" && exec "$node_bin" serve -c node.yaml >/dev/null 2>"$work/node.log") &
  node_pid=$!
  for _ in $(seq 500); do grep -q '"registered with edge"' "$work/node.log" && break; sleep 0.01; done
  # The log entry's own time stamp, not the moment the poll saw it.
  ts=$(grep '"registered with edge"' "$work/node.log" | sed 's/.*"ts":\([0-9.]*\).*/\1/')
  ms=$(python3 -c "print(f'{($ts - $began) * 1000:.1f}')")
  times+=("$ms")
  echo "start $i: ${ms} ms"
  kill -INT "$node_pid"
  wait "$node_pid" || true
  node_pid=""
done
printf '%s\n' "${times[@]}" | sort -n | python3 -c "
import sys, statistics
v = [float(x) for x in sys.stdin]
print(f'median of {len(v)} starts: {statistics.median(v):.1f} ms (min {min(v):.1f}, max {max(v):.1f})')"
