#!/usr/bin/env bash
# Runs per second under an edge's load: the development edge's load mode keeps the mock
# adapter's limit of 16 full, sending each next run the moment one ends, against a node
# on loopback. The mock pauses 30 ms after each word, so a run of a W-word prompt takes at
# least (W+1) x 30 ms and 16 in flight can finish at most 16 / ((W+1) x 0.03) runs a
# second: each round prints the completed runs per second as a ratio to that bound, and
# the refusals (runs the node turned away while the edge believed a permit free).
#
# With BEFORE_BIN set to another vumo-node binary, rounds alternate between it and this
# build's node (paired rounds), and the median of each is printed with their ratio.
#
# With CONTAINMENT=1, the runs are agent-tool runs instead: the CLI adapter runs a tool that
# answers at once (/bin/echo, raw output) for every run, all of them in flight at once
# (the adapter's limit raised to match), and rounds alternate between the node's control
# groups off and required (a group made, used and removed per run): each round prints the
# completed runs per second and how many were refused or failed; the medians and their
# ratio follow. No bound applies there.
#
#   bash bench/load_runs.sh [build-dir] [runs] [rounds]
#   CONTAINMENT=1 bash bench/load_runs.sh build/release 200 3
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-400}
rounds=${3:-3}
prompt="a b c"
inflight=16
contained=${CONTAINMENT:-0}
[ "$contained" = 1 ] && inflight=$runs
words=$(wc -w <<<"$prompt")
edge_bin=$build/tools/devedge/vumo-devedge
after_bin=$build/apps/node/cmd/node/vumo-node
work=$(mktemp -d /tmp/vumo-load.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

cat >"$work/edge.yaml" <<YAML
adapters:
  - type: cli
    settings:
      profiles:
        echo:
          command: /bin/echo
          output_format: raw
YAML

# One load against `node_bin`: prints "completed_per_sec refused failed completed". With a second
# argument, the CLI adapter's runs with the node's cgroups.mode set to it.
load_once() {
  local node_bin=$1 mode=${2:-} out=$work/edge.out
  local target=(--adapter mock --target mock-echo) extra=""
  if [ -n "$mode" ]; then
    target=(--adapters "$work/edge.yaml" --adapter cli --target echo)
    extra=$(printf 'adapters:\n  max_concurrency:\n    cli: %s\ncgroups:\n  mode: %s\n' \
      "$inflight" "$mode")
  fi
  "$edge_bin" --port 0 --load "$runs" --load-inflight "$inflight" "${target[@]}" \
    --run-prompt "$prompt" --run-wait-sec 30 >"$out" 2>&1 &
  local edge_pid=$!
  for _ in $(seq 200); do grep -q "listening on" "$out" && break; sleep 0.05; done
  local addr
  addr=$(sed -n 's/.*listening on \(.*\)$/\1/p' "$out")
  printf 'transport:\n  edge_addr: "%s"\n  token: "bench"\nmetrics:\n  port: 0\n%s\n' "$addr" \
    "$extra" >"$work/node.yaml"
  (cd "$work" && exec "$node_bin" serve -c node.yaml >/dev/null 2>"$work/node.log") &
  local node_pid=$!
  wait "$edge_pid" || true
  kill -INT "$node_pid" 2>/dev/null || true
  wait "$node_pid" 2>/dev/null || true
  local summary
  summary=$(grep '\[edge\] load runs=' "$out")
  local secs completed refused failed
  secs=$(sed 's/.*seconds=\([0-9.]*\).*/\1/' <<<"$summary")
  completed=$(sed 's/.* completed=\([0-9]*\).*/\1/' <<<"$summary")
  refused=$(sed 's/.* refused=\([0-9]*\).*/\1/' <<<"$summary")
  failed=$(sed 's/.* failed=\([0-9]*\).*/\1/' <<<"$summary")
  python3 -c "print(f'{$completed / $secs:.1f} $refused $failed $completed')"
}

if [ "$contained" = 1 ]; then
  echo "load: $runs agent-tool runs (/bin/echo), all in flight; cgroups.mode off against required"
  off=()
  on=()
  for r in $(seq "$rounds"); do
    for mode in off required; do
      read -r rate refused failed completed < <(load_once "$after_bin" "$mode")
      echo "round $r $mode: $completed of $runs completed, $rate completed runs/s," \
        "$refused refused, $failed failed"
      if [ "$mode" = off ]; then off+=("$rate"); else on+=("$rate"); fi
    done
  done
  python3 - "${off[*]}" "${on[*]}" <<'EOF'
import statistics, sys
off = statistics.median(float(x) for x in sys.argv[1].split())
on = statistics.median(float(x) for x in sys.argv[2].split())
print(f"off: median {off:.1f} completed runs/s; required: median {on:.1f}; required / off: {on / off:.2f}")
EOF
  exit 0
fi

bound=$(python3 -c "print(f'{$inflight / (($words + 1) * 0.03):.1f}')")
echo "load: $runs runs of a $words-word prompt, $inflight in flight; bound $bound completed runs/s"
before=()
after=()
for r in $(seq "$rounds"); do
  for which in before after; do
    [ "$which" = before ] && [ -z "${BEFORE_BIN:-}" ] && continue
    bin=$after_bin
    [ "$which" = before ] && bin=$BEFORE_BIN
    read -r rate refused _ < <(load_once "$bin")
    echo "round $r $which: $rate completed runs/s ($(python3 -c "print(f'{$rate / $bound:.2f}')") of bound), $refused refused"
    if [ "$which" = before ]; then before+=("$rate"); else after+=("$rate"); fi
  done
done
python3 - "$bound" "${before[*]:-}" "${after[*]}" <<'EOF'
import statistics, sys
bound = float(sys.argv[1])
before = [float(x) for x in sys.argv[2].split()]
after = [float(x) for x in sys.argv[3].split()]
a = statistics.median(after)
print(f"after: median {a:.1f} completed runs/s = {a / bound:.2f} of the bound")
if before:
    b = statistics.median(before)
    print(f"before: median {b:.1f} completed runs/s = {b / bound:.2f} of the bound")
    print(f"after / before: {a / b:.2f}")
EOF
