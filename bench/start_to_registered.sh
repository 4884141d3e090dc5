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
node_bin=$build/apps/node/cmd/node/vumo-node
edge_bin=$build/tools/devedge/vumo-devedge

work=$(mktemp -d /tmp/vumo-start.XXXXXX)
edge_pid=""
node_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null || true
  [ -n "$edge_pid" ] && kill "$edge_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

"$edge_bin" --port 0 --serve >"$work/edge.out" 2>&1 &
edge_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/edge.out" && break; sleep 0.05; done
addr=$(sed -n 's/.*listening on \(.*\)$/\1/p' "$work/edge.out")
printf 'transport:\n  edge_addr: "%s"\n  token: "bench"\nmetrics:\n  port: 0\n' "$addr" \
  >"$work/node.yaml"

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
