# Sourced by the process benchmarks: starts the development edge on a free loopback port
# and writes a node configuration pointing at it. Expects `build` (a build folder) and a
# `prefix` for the work folder; sets node_bin, edge_bin, work, edge_pid and node_pid, and
# stops both processes on exit (KEEP=1 keeps the work folder; NODE_BIN runs another node
# binary against the same edge).
node_bin=${NODE_BIN:-$build/apps/node/cmd/node/vumo-node}
edge_bin=$build/tools/devedge/vumo-devedge

work=$(mktemp -d "/tmp/$prefix.XXXXXX")
edge_pid=""
node_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null || true
  [ -n "$edge_pid" ] && kill "$edge_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

# EDGE_ADAPTERS names an adapter configuration file for the edge to send (default: one
# mock adapter).
"$edge_bin" --port 0 --serve ${EDGE_ADAPTERS:+--adapters "$EDGE_ADAPTERS"} >"$work/edge.out" 2>&1 &
edge_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/edge.out" && break; sleep 0.05; done
addr=$(sed -n 's/.*listening on \(.*\)$/\1/p' "$work/edge.out")
printf 'transport:\n  edge_addr: "%s"\n  token: "bench"\nmetrics:\n  port: 0\n' "$addr" \
  >"$work/node.yaml"
