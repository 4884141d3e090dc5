#!/usr/bin/env bash
# The node at work on this machine: builds the release binaries, starts the development
# edge and `vumo-node serve`, runs a prompt on the mock adapter (the streamed answer shows
# on the node's console, the events on the edge's), checks the health endpoint, then stops
# both with SIGINT. Then it does the same for a one-shot run of an agent tool through the
# CLI adapter (the stand-in tool of tests/tools). Every process it starts is stopped on any
# exit.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

bash scripts/install-deps.sh
echo "== building release binaries (build/release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUMO_TESTS=OFF >/dev/null
ninja -C build/release -j"$(nproc)" vumo-node vumo-devedge | tail -n 1

node_bin=$repo/build/release/apps/node/cmd/node/vumo-node
edge_bin=$repo/build/release/tools/devedge/vumo-devedge
edge_port=47090    # must match transport.edge_addr in configs/demo-node.yaml
metrics_port=47091 # metrics.port in configs/demo-node.yaml

work=$(mktemp -d /tmp/vumo-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $3 seconds for text $2 in file $1.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: gave up waiting for \"$2\" in $(basename "$1")" >&2
  return 1
}

# Shows a process's console live, each line marked with the process's name.
follow() {
  tail -n +1 -F "$1" 2>/dev/null > >(sed -u "s/^/$2 | /") &
  pids+=($!)
}

for port in $edge_port $metrics_port; do
  if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
    echo "demo: port $port is in use; stop whatever listens there and run again" >&2
    exit 1
  fi
done

# The node runs in $work: point the stand-in tool's profile at the repository.
sed "s|command: tests/tools/agent-standin|command: $repo/tests/tools/agent-standin|" \
  configs/devedge.yaml >"$work/devedge.yaml"

prompt="Hello from the VUMO demo: the mock adapter streams this sentence back word by word."
echo
echo "== starting the development edge on 127.0.0.1:$edge_port (configs/devedge.yaml)"
(cd "$work" && exec "$edge_bin" --port "$edge_port" --adapters "$work/devedge.yaml" \
  --token demo-token --command capabilities --target mock-echo --run-prompt "$prompt" --serve \
  >"$work/edge.out" 2>&1) &
edge_pid=$!
pids+=("$edge_pid")
follow "$work/edge.out" "edge"
wait_for "$work/edge.out" "listening on" 10

echo "== starting vumo-node serve -c configs/demo-node.yaml (JSON logs in node.log)"
(cd "$work" && exec "$node_bin" serve -c "$repo/configs/demo-node.yaml" \
  >"$work/node.out" 2>"$work/node.log") &
node_pid=$!
pids+=("$node_pid")
follow "$work/node.out" "node"

wait_for "$work/edge.out" "ended: complete" 15
sleep 0.3

echo
echo "== GET http://127.0.0.1:$metrics_port/healthz"
curl -sS "http://127.0.0.1:$metrics_port/healthz"
echo
echo "== GET http://127.0.0.1:$metrics_port/metrics (first process metrics)"
curl -sS "http://127.0.0.1:$metrics_port/metrics" | grep -E '^process_(resident_memory|open_fds)' || true

echo
echo "== stopping the node with SIGINT"
kill -INT "$node_pid"
status=0
wait "$node_pid" || status=$?
sleep 0.2
echo "vumo-node exited with status $status"

echo "== the run as vumo.db recorded it"
sqlite3 -header -column "$work/vumo.db" \
  "SELECT run_id, adapter, target, session_id, status FROM runs"

echo
echo "== stopping the development edge"
kill -INT "$edge_pid"
wait "$edge_pid" || true
sleep 0.2
[ "$status" -eq 0 ] || { echo "demo: the node did not stop cleanly" >&2; exit 1; }

cli_prompt="An agent tool started for one run streams its answer as it prints it."
echo
echo "== a one-shot CLI run: the edge sends the prompt to the standin-claude profile"
(cd "$work" && exec "$edge_bin" --port "$edge_port" --adapters "$work/devedge.yaml" \
  --token demo-token --adapter cli --target standin-claude --run-prompt "$cli_prompt" \
  >"$work/edge-cli.out" 2>&1) &
edge_pid=$!
pids+=("$edge_pid")
follow "$work/edge-cli.out" "edge"
wait_for "$work/edge-cli.out" "listening on" 10
(cd "$work" && exec "$node_bin" serve -c "$repo/configs/demo-node.yaml" \
  >"$work/node-cli.out" 2>"$work/node-cli.log") &
node_pid=$!
pids+=("$node_pid")
follow "$work/node-cli.out" "node"
wait_for "$work/edge-cli.out" "ended: complete" 15
sleep 0.3
kill -INT "$node_pid"
status=0
wait "$node_pid" || status=$?
sleep 0.2
echo "vumo-node exited with status $status"
[ "$status" -eq 0 ] || { echo "demo: the node did not stop cleanly" >&2; exit 1; }
echo "demo: done"
