#!/usr/bin/env bash
# One one-shot run of each real agent tool (Claude Code, Codex, OpenCode, Cline), and a
# usage_status command on Claude Code and Codex, with the tools installed
# from npm into a scratch folder and pointed at a stand-in model server on loopback
# (tests/tools/standin-model-server.py), through the real node and the development edge.
# Not part of CI: it needs npm and the network to install the tools.
#
#   bash scripts/real-agents.sh [build-dir] [scratch-dir]
# Prints one line per tool: "<tool>: ok" with the streamed answer, or "<tool>: FAILED" with
# the edge's last lines. Exit status: the number of tools that failed.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=$(cd "${1:-build/release}" && pwd)
scratch=$(mkdir -p "${2:-/tmp/vumo-real-agents}" && cd "${2:-/tmp/vumo-real-agents}" && pwd)
node_bin=$build/apps/node/cmd/node/vumo-node
edge_bin=$build/tools/devedge/vumo-devedge
bin=$scratch/node_modules/.bin
home=$scratch/home
mkdir -p "$home"

echo "== installing the agent tools into $scratch"
npm install --prefix "$scratch" --no-audit --no-fund --loglevel=error \
  @anthropic-ai/claude-code @openai/codex opencode-ai cline >"$scratch/npm.log" 2>&1 ||
  { echo "npm install failed (see $scratch/npm.log)"; tail -5 "$scratch/npm.log"; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

model_port=$(free_port)
python3 tests/tools/standin-model-server.py "$model_port" >"$scratch/model.out" 2>"$scratch/model.log" &
pids+=($!)
sleep 0.5
model=http://127.0.0.1:$model_port

# Tool configuration that names the stand-in model server.
mkdir -p "$home/.codex"
cat >"$home/.codex/config.toml" <<TOML
model = "stand-in"
model_provider = "standin"
[model_providers.standin]
name = "stand-in"
base_url = "$model/v1"
env_key = "STANDIN_API_KEY"
wire_api = "responses"
TOML
cat >"$scratch/opencode.json" <<JSON
{
  "\$schema": "https://opencode.ai/config.json",
  "model": "standin/stand-in",
  "provider": {
    "standin": {
      "npm": "@ai-sdk/openai-compatible",
      "name": "stand-in",
      "options": { "baseURL": "$model/v1", "apiKey": "sk-standin" },
      "models": { "stand-in": { "name": "stand-in" } }
    }
  }
}
JSON

env_common="\"HOME=$home\", \"STANDIN_API_KEY=sk-standin\", \"NO_COLOR=1\""
cat >"$scratch/edge.yaml" <<YAML
adapters:
  - type: cli
    settings:
      profiles:
        claude:
          command: $bin/claude
          args: ["-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--model", "stand-in"]
          env: [$env_common, "ANTHROPIC_BASE_URL=$model", "ANTHROPIC_API_KEY=sk-standin", "DISABLE_TELEMETRY=1", "DISABLE_AUTOUPDATER=1"]
          output_format: claude-json
        codex:
          command: $bin/codex
          args: ["exec", "--json", "--skip-git-repo-check"]
          env: [$env_common, "CODEX_HOME=$home/.codex"]
          output_format: codex-json
        opencode:
          command: $bin/opencode
          args: ["run", "--format", "json"]
          env: [$env_common, "OPENCODE_CONFIG=$scratch/opencode.json"]
          output_format: opencode-json
        cline:
          command: $bin/cline
          args: ["--json"]
          env: [$env_common, "OPENAI_API_KEY=sk-standin", "OPENAI_BASE_URL=$model/v1"]
          output_format: cline-json
YAML

failed=0
for tool in claude codex opencode cline; do
  port=$(free_port)
  out=$scratch/$tool
  mkdir -p "$out"
  "$edge_bin" --port "$port" --adapters "$scratch/edge.yaml" --adapter cli --target "$tool" \
    --run-prompt "Say hello." --run-wait-sec 120 >"$out/edge.out" 2>&1 &
  edge=$!
  pids+=("$edge")
  printf 'transport:\n  edge_addr: "127.0.0.1:%s"\n  token: "x"\nmetrics:\n  port: 0\n' "$port" \
    >"$out/node.yaml"
  sleep 0.3
  (cd "$out" && exec "$node_bin" serve -c node.yaml >"$out/node.out" 2>"$out/node.log") &
  node=$!
  pids+=("$node")
  if wait "$edge"; then
    echo "$tool: ok: $(grep -o 'delta="[^"]*"' "$out/edge.out" | sed 's/^delta="//; s/"$//' | tr -d '\n')"
  else
    echo "$tool: FAILED"
    tail -4 "$out/edge.out" | sed 's/^/    /'
    failed=$((failed + 1))
  fi
  kill -INT "$node" 2>/dev/null
  wait "$node" 2>/dev/null
done
# usage_status on Claude Code and Codex: the node drives each tool's own status screen on a
# terminal. A probe passes the tool only the node's environment (plus TERM), not the
# profile's, so the node itself runs with the stand-in's settings here.
for tool in claude codex; do
  port=$(free_port)
  out=$scratch/$tool-usage
  mkdir -p "$out"
  "$edge_bin" --port "$port" --adapters "$scratch/edge.yaml" --adapter cli --target "$tool" \
    --command usage_status --command-timeout-sec 60 >"$out/edge.out" 2>&1 &
  edge=$!
  pids+=("$edge")
  printf 'transport:\n  edge_addr: "127.0.0.1:%s"\n  token: "x"\nmetrics:\n  port: 0\n' "$port" \
    >"$out/node.yaml"
  sleep 0.3
  (cd "$out" && HOME=$home CODEX_HOME=$home/.codex STANDIN_API_KEY=sk-standin \
    ANTHROPIC_BASE_URL=$model ANTHROPIC_API_KEY=sk-standin DISABLE_TELEMETRY=1 \
    DISABLE_AUTOUPDATER=1 exec "$node_bin" serve -c node.yaml >"$out/node.out" 2>"$out/node.log") &
  node=$!
  pids+=("$node")
  if wait "$edge" && ! grep -q ' error=' "$out/edge.out"; then
    echo "$tool usage_status: ok:$(grep -o ' \(daily\|weekly\)_[a-z_]*="[^"]*"\| usage_metadata={[^}]*}' "$out/edge.out" | tr -d '\n')"
  else
    echo "$tool usage_status: FAILED"
    grep -o ' error="[^"]*"' "$out/edge.out" | sed 's/^/   /'
    failed=$((failed + 1))
  fi
  kill -INT "$node" 2>/dev/null
  wait "$node" 2>/dev/null
done
exit "$failed"
