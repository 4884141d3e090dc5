#!/usr/bin/env bash
# Streaming cost and memory of one-shot CLI runs, through the real node and the development
# edge on loopback:
#  - a raw profile whose tool writes 256 MiB: the node's CPU seconds per GiB, against `cat`
#    of the same bytes from a pipe into a loopback socket (the floor: one read and one write
#    per block), and the node's peak resident memory over its idle figure;
#  - a claude-json profile whose tool prints one 7 MiB line: the peak over idle.
# The tool waits 2 s before writing, so the idle figures are taken with the run admitted.
#
#   bash bench/cli_stream.sh [release-build-dir] [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=$(cd "${1:-build/release}" && pwd)
mib=${2:-256}
bytes=$((mib * 1024 * 1024))
node_bin=$build/apps/node/cmd/node/vumo-node
edge_bin=$build/tools/devedge/vumo-devedge
work=$(mktemp -d /tmp/vumo-cli-stream.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/edge.yaml" <<YAML
adapters:
  - type: cli
    settings:
      profiles:
        raw:
          command: sh
          args: ["-c", "sleep 2; head -c $bytes /dev/zero | tr '\\\\0' a", "sh"]
        bigline:
          command: $repo/tests/tools/agent-standin
          args: ["sleep:2", "bigclaude:7340032"]
          output_format: claude-json
YAML

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# One run of `target` through a fresh node; prints "cpu_seconds idle_kb peak_kb".
measure() {
  local target=$1 port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$edge_bin" --port "$port" --adapters "$work/edge.yaml" --adapter cli --target "$target" \
    --run-prompt go >/dev/null 2>"$work/edge.err" &
  local edge=$!
  pids+=("$edge")
  printf 'transport:\n  edge_addr: "127.0.0.1:%s"\n  token: "bench"\nmetrics:\n  port: 0\n' \
    "$port" >"$work/node.yaml"
  sleep 0.3
  (cd "$work" && exec "$node_bin" serve -c node.yaml >/dev/null 2>"$work/node.log") &
  local node=$!
  pids+=("$node")
  for _ in $(seq 200); do grep -q '"registered with edge"' "$work/node.log" && break; sleep 0.01; done
  sleep 1.2 # inside the tool's 2 s pause: the run is admitted, nothing streams yet
  local idle c0 peak=0 r
  idle=$(rss_kb "$node")
  c0=$(cpu_ticks "$node")
  while kill -0 "$edge" 2>/dev/null; do
    r=$(rss_kb "$node")
    ((r > peak)) && peak=$r
    sleep 0.02
  done
  local c1
  c1=$(cpu_ticks "$node")
  kill -INT "$node"
  wait "$node" || true
  echo "$(awk -v a="$c0" -v b="$c1" -v t="$ticks" 'BEGIN {printf "%.3f", (b - a) / t}') $idle $peak"
}

# The floor: cat copying the same bytes from a pipe into a loopback socket.
floor_cpu() {
  python3 - "$bytes" <<'PY'
import os, socket, subprocess, sys, threading
n = int(sys.argv[1])
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
cli = socket.create_connection(srv.getsockname()); conn, _ = srv.accept()
def drain():
    while conn.recv(1 << 16): pass
t = threading.Thread(target=drain); t.start()
head = subprocess.Popen(["sh", "-c", f"head -c {n} /dev/zero | tr '\\0' a"], stdout=subprocess.PIPE)
cat = subprocess.Popen(["cat"], stdin=head.stdout, stdout=cli.fileno())
head.stdout.close(); cli.close()
_, _, ru = os.wait4(cat.pid, 0)
head.wait(); t.join()
print(f"{ru.ru_utime + ru.ru_stime:.3f}")
PY
}

read -r node_cpu idle peak < <(measure raw)
floor=$(floor_cpu)
read -r _ idle_line peak_line < <(measure bigline)
gib=$(awk -v b="$bytes" 'BEGIN {print b / 1073741824}')
awk -v n="$node_cpu" -v f="$floor" -v g="$gib" -v mib="$mib" 'BEGIN {
  printf "raw stream of %d MiB: node %.2f CPU s/GiB, cat floor %.2f CPU s/GiB, ratio %.2f\n",
         mib, n / g, f / g, (f > 0 ? n / f : 0) }'
echo "raw stream memory: idle ${idle} kB, peak ${peak} kB, added $((peak - idle)) kB"
echo "7 MiB claude-json line memory: idle ${idle_line} kB, peak ${peak_line} kB, added $((peak_line - idle_line)) kB"
