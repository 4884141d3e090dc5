#!/usr/bin/env bash
# Idle footprint: resident memory (VmRSS, VmHWM) and thread count of `vumo-node serve`
# registered with one mock adapter through the development edge, after 10 s idle.
#
#   bash bench/idle_footprint.sh [build-dir] [idle-seconds]
#   OLLAMA=1 bash bench/idle_footprint.sh ...   one Ollama adapter (a server on a closed
#                                               port) in place of the mock adapter
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
idle=${2:-10}
prefix=vumo-idle
if [ "${OLLAMA:-0}" = 1 ]; then
  EDGE_ADAPTERS=$(mktemp /tmp/vumo-idle-adapters.XXXXXX.yaml)
  printf 'adapters:\n  - type: ollama\n    settings:\n      base_url: "http://127.0.0.1:9"\n' \
    >"$EDGE_ADAPTERS"
  export EDGE_ADAPTERS
fi
# shellcheck source=bench/edge_setup.sh
source bench/edge_setup.sh

(cd "$work" && exec "$node_bin" serve -c node.yaml >/dev/null 2>"$work/node.log") &
node_pid=$!
for _ in $(seq 500); do grep -q '"registered with edge"' "$work/node.log" && break; sleep 0.01; done
sleep "$idle"
[ -n "${EDGE_ADAPTERS:-}" ] && rm -f "$EDGE_ADAPTERS"  # the edge read it at its start
adapter=mock
[ "${OLLAMA:-0}" = 1 ] && adapter=Ollama
echo "after ${idle}s idle, registered with one $adapter adapter:"
grep -E '^(VmRSS|VmHWM|Threads):' "/proc/$node_pid/status"
if [ "${SHOW_MAPS:-0}" = 1 ]; then
  echo "largest resident mappings (kB):"
  awk '/^[0-9a-f]+-/ {name=$6} /^Rss:/ {rss[name]+=$2} END {for (n in rss) print rss[n], n}' \
    "/proc/$node_pid/smaps" | sort -rn | head -14
  echo "resident by kind (kB):"
  awk '/^[0-9a-f]+-/ {file=($6 ~ /^\//)} /^Rss:/ {if (file) f+=$2; else a+=$2}
       /^Pss:/ {p+=$2} END {print "  file-backed " f ", anonymous " a ", proportional " p}' \
    "/proc/$node_pid/smaps"
fi
kill -INT "$node_pid"
wait "$node_pid" || true
node_pid=""
