#!/usr/bin/env bash
# Reconnect time: a node with reconnecting on and the default backoff loses its edge, which
# is started again at once on the same port; the time from starting the edge again to the
# node's "reconnected to edge" log line (so an upper bound on the time from the edge
# listening to the node's registration request). Prints each round and the median of N
# rounds (default 10); the first pause of the default backoff is 1 s.
#
#   bash bench/reconnect_time.sh [build-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
rounds=${2:-10}
prefix=vumo-reconnect
# shellcheck source=bench/edge_setup.sh
source bench/edge_setup.sh
port=${addr##*:}
printf '  reconnect:\n    enabled: true\n' >"$work/reconnect.yaml"
# The reconnect section belongs under transport, right after the token.
sed -i "/^  token:/r $work/reconnect.yaml" "$work/node.yaml"

(cd "$work" && exec "$node_bin" serve -c node.yaml >/dev/null 2>"$work/node.log") &
node_pid=$!
for _ in $(seq 500); do grep -q '"registered with edge"' "$work/node.log" && break; sleep 0.01; done

count() { grep -c "$1" "$work/node.log" || true; }
times=()
for i in $(seq "$rounds"); do
  lost=$(count '"disconnected from edge"')
  back=$(count '"reconnected to edge"')
  kill -KILL "$edge_pid"
  wait "$edge_pid" 2>/dev/null || true
  for _ in $(seq 500); do [ "$(count '"disconnected from edge"')" -gt "$lost" ] && break; sleep 0.01; done
  began=$(date +%s.%N)
  "$edge_bin" --port "$port" --serve >"$work/edge.out" 2>&1 &
  edge_pid=$!
  for _ in $(seq 1000); do [ "$(count '"reconnected to edge"')" -gt "$back" ] && break; sleep 0.01; done
  # The log entry's own time stamp, not the moment the poll saw it.
  ts=$(grep '"reconnected to edge"' "$work/node.log" | tail -n 1 | sed 's/.*"ts":\([0-9.]*\).*/\1/')
  ms=$(python3 -c "print(f'{($ts - $began) * 1000:.1f}')")
  times+=("$ms")
  echo "round $i: ${ms} ms"
done
printf '%s\n' "${times[@]}" | sort -n | python3 -c "
import sys, statistics
v = [float(x) for x in sys.stdin]
print(f'median of {len(v)} reconnects: {statistics.median(v):.1f} ms (min {min(v):.1f}, max {max(v):.1f})')"
