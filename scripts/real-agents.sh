#!/usr/bin/env bash
# The real agent tools through the real node and the development edge, with the tools
# installed from npm into a scratch folder and pointed at a stand-in model server on
# loopback (tests/tools/standin-model-server.py, which writes down the conversation each
# request carries):
#  - one one-shot run of each tool (Claude Code, Codex, OpenCode, Cline), each showing the
#    tokens and price the tool itself reported (plain-text Cline: the word counts);
#  - a usage_status command on Claude Code and Codex, Claude Code in a folder it has never
#    trusted (a fresh folder and a fresh HOME each time), Codex logged in by API key (its
#    status box has no limit lines); repeated Codex probes leave no more tool processes;
#  - cline-json: Cline 3's --json lines stream the answer once;
#  - cline-act: Cline outside yolo mode, whose hub daemon must end with the run;
#  - a persistent Claude Code session on a terminal, started in a folder it has never
#    trusted with a fresh HOME: three runs of one session, each asking for 150 lines, every
#    line of each answer handed out once, in order;
#  - codex-exec: two runs of one session, the second continuing the first conversation;
#    a restart of the node between two runs of a session, the second still continuing it;
#    then Codex's stored conversations deleted: one run fails saying the conversation was
#    lost, and the next starts a new one;
#  - opencode-sse: ten runs of one session against one `opencode serve` that the node
#    started, each continuing the conversation, then the session terminated and no child
#    of the node left;
#  - at the end, before the script's own clean-up: no process whose command line names
#    the scratch folder is left (tools, their daemons and helpers).
# Every node runs with its control groups required (each run in a group of its own);
# CGROUPS_MODE=auto or off runs them otherwise.
# Not part of CI: it needs npm and the network to install the tools.
#
#   bash scripts/real-agents.sh [build-dir] [scratch-dir]
# Prints one line per check: "<check>: ok" with what was seen, or "<check>: FAILED" with the
# edge's last lines. Exit status: the number of checks that failed.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=$(cd "${1:-build/release}" && pwd)
scratch=$(mkdir -p "${2:-/tmp/vumo-real-agents}" && cd "${2:-/tmp/vumo-real-agents}" && pwd)
node_bin=$build/apps/node/cmd/node/vumo-node
cgroups_mode=${CGROUPS_MODE:-required}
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
  # Daemons the tools start for themselves, outside any run's process group: Cline's hub,
  # and the app server that Codex's terminal interface starts.
  HOME=$home "$bin/cline" hub stop </dev/null >/dev/null 2>&1 || true
  HOME=$home CODEX_HOME=$home/.codex "$bin/codex" app-server daemon stop </dev/null \
    >/dev/null 2>&1 || true
  # The stop leaves the daemon's updater loop running; it names itself in a pid file.
  local upd
  upd=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["pid"])' \
    "$home/.codex/app-server-daemon/daemon-updater.pid" 2>/dev/null) &&
    grep -qa pid-update-loop "/proc/$upd/cmdline" 2>/dev/null && kill "$upd" 2>/dev/null
  return 0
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

# Cline reads its provider only from its own settings (it ignores OPENAI_BASE_URL), which
# `cline auth` writes under $HOME/.cline.
HOME=$home "$bin/cline" auth --provider openai-native --apikey sk-standin --modelid stand-in \
  --baseurl "$model/v1" </dev/null >"$scratch/cline-auth.log" 2>&1 ||
  { echo "cline auth failed (see $scratch/cline-auth.log)"; }

# A fresh HOME for Claude Code's terminal interface each time: onboarding done and the
# stand-in's API key approved (both the user's own choices), no folder trusted yet.
fresh_claude_home() {
  rm -rf "$1" && mkdir -p "$1"
  printf '{"hasCompletedOnboarding": true, "theme": "dark", "customApiKeyResponses": {"approved": ["sk-standin"], "rejected": []}}\n' \
    >"$1/.claude.json"
}
claude_home=$scratch/claude-home
fresh_claude_home "$claude_home"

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
        claude-tui:
          command: $bin/claude
          args: ["--model", "stand-in"]
          terminal: true
          startup_idle_timeout_ms: 3000
          response_idle_timeout_ms: 4000
          env: ["HOME=$claude_home", "ANTHROPIC_BASE_URL=$model", "ANTHROPIC_API_KEY=sk-standin", "DISABLE_TELEMETRY=1", "DISABLE_AUTOUPDATER=1", "TERM=xterm-256color"]
        cline:
          command: $bin/cline
          args: []
          env: [$env_common]
          output_format: text
        cline-act:
          command: $bin/cline
          args: ["--act"]
          env: [$env_common]
          output_format: text
        cline-json:
          command: $bin/cline
          args: ["--json"]
          env: [$env_common]
          output_format: cline-json
        codex-exec:
          command: $bin/codex
          mode: codex-exec
          args: ["exec", "--json", "--skip-git-repo-check"]
          resume_args: ["exec", "resume", "--json", "--skip-git-repo-check"]
          env: [$env_common, "CODEX_HOME=$home/.codex"]
          output_format: codex-json
        opencode-sse:
          command: $bin/opencode
          mode: opencode-sse
          args: ["--model", "standin/stand-in"]
          env: [$env_common, "OPENCODE_CONFIG=$scratch/opencode.json"]
YAML

# The node's configuration for the edge on port $1.
node_config() {
  printf 'transport:\n  edge_addr: "127.0.0.1:%s"\n  token: "x"\nmetrics:\n  port: 0\n' "$1"
  printf 'cgroups:\n  mode: %s\n' "$cgroups_mode"
}
# start_node DIR EDGE_PORT [VAR=VALUE...]: starts a node in DIR (its vumo.db stays there
# across restarts) against the edge on EDGE_PORT, with the variables added to its
# environment; its pid in $node.
start_node() {
  node_config "$2" >"$1/node.yaml"
  (cd "$1" && exec env "${@:3}" "$node_bin" serve -c node.yaml >>"$1/node.out" 2>>"$1/node.log") &
  node=$!
  pids+=("$node")
}
stop_node() {
  kill -INT "$node" 2>/dev/null
  wait "$node" 2>/dev/null
}
# edge_runs DIR NAME ARGS...: one development edge with ARGS and a node for it; the edge's
# output in DIR/NAME.out, its exit status returned. The node is stopped afterwards.
edge_runs() {
  local dir=$1 name=$2 port
  shift 2
  port=$(free_port)
  "$edge_bin" --port "$port" --adapters "$scratch/edge.yaml" --adapter cli --run-wait-sec 180 \
    "$@" >"$dir/$name.out" 2>&1 &
  local edge=$!
  pids+=("$edge")
  sleep 0.3
  start_node "$dir" "$port"
  wait "$edge"
  local status=$?
  stop_node
  return $status
}
# The model server's request lines from line $1 on (the conversations those requests carry).
requests_since() { tail -n +"$(($1 + 1))" "$scratch/model.out" | grep '^request '; }
mark() { wc -l <"$scratch/model.out"; }
# How many times the last request since line $1 carries the prompt $2 as a user message,
# and whether it carries an assistant answer.
last_exchange() {
  requests_since "$1" | tail -1 | python3 -c '
import json, sys
line = sys.stdin.read().split(" ", 2)
turns = json.loads(line[2]) if len(line) == 3 else []
users = sum(1 for r, t in turns if r == "user" and t == sys.argv[1])
answers = sum(1 for r, t in turns if r == "assistant")
print(f"{users} {answers}")' "$2"
}
fail() {
  echo "$1: FAILED: $2"
  [[ -n ${3:-} ]] && tail -4 "$3" | sed 's/^/    /'
  failed=$((failed + 1))
}

failed=0
for tool in claude codex opencode cline cline-json; do
  port=$(free_port)
  out=$scratch/$tool
  mkdir -p "$out"
  "$edge_bin" --port "$port" --adapters "$scratch/edge.yaml" --adapter cli --target "$tool" \
    --run-prompt "Say hello." --run-wait-sec 120 >"$out/edge.out" 2>&1 &
  edge=$!
  pids+=("$edge")
  node_config "$port" >"$out/node.yaml"
  sleep 0.3
  (cd "$out" && exec "$node_bin" serve -c node.yaml >"$out/node.out" 2>"$out/node.log") &
  node=$!
  pids+=("$node")
  wait "$edge"
  status=$?
  text=$(grep -o 'delta="[^"]*"' "$out/edge.out" | sed 's/^delta="//; s/"$//' | tr -d '\n')
  # What the run cost, from its terminal event: the tool's own tokens (and price) for the
  # JSON-lines formats, the word counts for plain output.
  end=$(grep -o 'type=complete .*' "$out/edge.out" | head -1)
  source=$(grep -o 'usage_source="[a-z]*"' <<<"$end" | cut -d'"' -f2)
  price=$(grep -o 'cost_usd="[^"]*"' <<<"$end" | cut -d'"' -f2)
  cost="$(grep -o 'usage=[0-9]*/[0-9]*' <<<"$end" | cut -d= -f2) tokens from the ${source:-?}"
  cost+="${price:+, \$$price}, $(grep -o 'cpu_seconds="[^"]*"' <<<"$end" | cut -d'"' -f2) s CPU"
  want_source=tool
  [[ $tool == cline ]] && want_source=words
  if [[ $status == 0 && -n $text && $source == "$want_source" ]]; then
    echo "$tool: ok: $text [$cost]"
  else
    echo "$tool: FAILED"
    tail -4 "$out/edge.out" | sed 's/^/    /'
    failed=$((failed + 1))
  fi
  kill -INT "$node" 2>/dev/null
  wait "$node" 2>/dev/null
done
echo "containment: $(grep -o 'containment["=:]*[a-z0-9+-]*' "$scratch/claude/node.log" | head -1)"
# Cline outside yolo mode hands its run to a hub daemon it double-forks into a session of
# its own: the run gets a hub port of its own from the node, and the hub ends with the run.
out=$scratch/cline-act
rm -rf "$out" && mkdir -p "$out"
: >"$out/hubs"
edge_runs "$out" run --target cline-act --run-prompt "Say hello." &
runner=$!
while kill -0 "$runner" 2>/dev/null; do
  pgrep -f -- "$scratch/node_modules/.*--cline-hub-daemon" >>"$out/hubs"
  sleep 0.2
done
wait "$runner"
status=$?
hubs=$(sort -u "$out/hubs" | tr '\n' ' ')
# Alive: a process that is not a zombie (a killed orphan waits for init to reap it).
alive=""
for pid in $hubs; do
  [[ $(ps -o stat= -p "$pid" 2>/dev/null) == [!Z]* ]] && alive+="$pid "
done
if [[ $status != 0 ]] || ! grep -q 'ended: complete' "$out/run.out"; then
  fail "cline-act hub" "the run did not complete" "$out/run.out"
elif [[ -z $hubs ]]; then
  fail "cline-act hub" "no hub was seen during the run"
elif [[ -n $alive ]]; then
  fail "cline-act hub" "hub still running after the run: $alive"
else
  echo "cline-act hub: ok: the run's own hub (pid $hubs) ended with the run"
fi

# start_usage_probe DIR TOOL [VAR=VALUE...]: a development edge that asks TOOL's
# usage_status (its pid in $edge, its output in DIR/edge.out) and a node for it with the
# variables added. A probe passes the tool only the node's environment (plus TERM).
start_usage_probe() {
  local dir=$1 tool=$2 port
  shift 2
  port=$(free_port)
  "$edge_bin" --port "$port" --adapters "$scratch/edge.yaml" --adapter cli --target "$tool" \
    --command usage_status --command-timeout-sec 60 >"$dir/edge.out" 2>&1 &
  edge=$!
  pids+=("$edge")
  sleep 0.3
  start_node "$dir" "$port" "CODEX_HOME=$home/.codex" STANDIN_API_KEY=sk-standin "$@"
}
# usage_status on Claude Code and Codex: the node drives each tool's own status screen on a
# terminal. A probe passes the tool only the node's environment (plus TERM), not the
# profile's, so the node itself runs with the stand-in's settings here.
probe_home=$scratch/claude-probe-home
fresh_claude_home "$probe_home"
for tool in claude codex; do
  out=$scratch/$tool-usage
  rm -rf "$out" && mkdir -p "$out"
  tool_home=$home
  [[ $tool == claude ]] && tool_home=$probe_home
  start_usage_probe "$out" "$tool" "HOME=$tool_home" "ANTHROPIC_BASE_URL=$model" \
    ANTHROPIC_API_KEY=sk-standin DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1
  started=$SECONDS
  if wait "$edge" && ! grep -q ' error=' "$out/edge.out"; then
    echo "$tool usage_status: ok in $((SECONDS - started))s:$(grep -o ' \(daily\|weekly\)_[a-z_]*="[^"]*"\| usage_metadata={[^}]*}' "$out/edge.out" | tr -d '\n')"
  else
    echo "$tool usage_status: FAILED"
    grep -o ' error="[^"]*"' "$out/edge.out" | sed 's/^/   /'
    failed=$((failed + 1))
  fi
  stop_node
done

# Repeated Codex probes add no tool processes: Codex keeps one app-server of its own per
# home, and every probe's own processes end with it.
codex_procs() { pgrep -f -- "$home/\.codex/packages|$scratch/node_modules/.*codex" | wc -l; }
before=$(codex_procs)
for i in 1 2; do
  out=$scratch/codex-usage-again-$i
  rm -rf "$out" && mkdir -p "$out"
  start_usage_probe "$out" codex "HOME=$home"
  wait "$edge"
  stop_node
done
after=$(codex_procs)
if [[ $after -le $before ]] && ! grep -q ' error=' "$scratch"/codex-usage-again-*/edge.out; then
  echo "codex usage_status repeated: ok: Codex processes $before after the first probe, $after after two more"
else
  fail "codex usage_status repeated" "Codex processes $before after the first probe, $after after two more"
fi

# A persistent Claude Code session on a terminal, in a folder it has never trusted and
# with a fresh HOME: three runs of one session, each asking for 150 lines (longer than the
# 80-row screen); every line of every answer must come out once, in order.
out=$scratch/claude-tui
rm -rf "$out" && mkdir -p "$out"
if edge_runs "$out" runs --target claude-tui --session-id long \
  --run-prompt "Please answer in 150 lines." --run-count 3; then
  verdict=$(python3 - "$out/runs.out" <<'PY'
import ast, re, sys
runs = {}
cpu = []  # each run's own share of the session's CPU, from its terminal event
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.search(r'\[run-event\] run_id=(\S+) type=delta delta=(".*")$', line.rstrip("\n"))
    if m:
        runs.setdefault(m.group(1), []).append(ast.literal_eval(m.group(2)))
    m = re.search(r'type=complete .*cpu_seconds="([0-9.e-]+)"', line)
    if m:
        cpu.append(f"{float(m.group(1)):.2f}")
want = "\n".join(f"Line {k} of 150 from the stand-in model." for k in range(1, 151))
bad = [rid for rid, parts in runs.items() if "".join(parts).strip() != want]
print(f"{len(runs)} runs, {len(runs) - len(bad)} with all 150 lines once, in order" +
      (f"; wrong: {bad}" if bad else "") + f"; CPU per run {', '.join(cpu) or 'none'} s")
sys.exit(1 if bad or len(runs) != 3 or len(cpu) != 3 else 0)
PY
)
  if [[ $? == 0 ]]; then
    echo "claude-tui persistent: ok: $verdict"
  else
    fail "claude-tui persistent" "$verdict" "$out/runs.out"
  fi
else
  fail "claude-tui persistent" "a run did not complete" "$out/runs.out"
fi

# codex-exec, one node: the second run of the session continues the first conversation, so
# its request to the model carries the first prompt and answer as well.
out=$scratch/codex-exec
rm -rf "$out" && mkdir -p "$out"
prompt="Remember the word PLUM."
m=$(mark)
if edge_runs "$out" twice --target codex-exec --session-id two --run-prompt "$prompt" \
  --run-count 2; then
  read -r users answers <<<"$(last_exchange "$m" "$prompt")"
  if [[ $users == 2 && $answers == 1 ]]; then
    echo "codex-exec two runs: ok: the second request carried the first exchange" \
      "($(requests_since "$m" | grep -c /v1/responses) requests)"
  else
    fail "codex-exec two runs" "the second request carried $users prompts and $answers answers"
  fi
else
  fail "codex-exec two runs" "a run did not complete" "$out/twice.out"
fi

# codex-exec across a restart: each run by a new node process on the same history file.
m=$(mark)
edge_runs "$out" restart-1 --target codex-exec --session-id restart --run-prompt "$prompt" ||
  fail "codex-exec restart" "the first run did not complete" "$out/restart-1.out"
if edge_runs "$out" restart-2 --target codex-exec --session-id restart --run-prompt "$prompt"; then
  read -r users answers <<<"$(last_exchange "$m" "$prompt")"
  if [[ $users == 2 && $answers == 1 ]]; then
    echo "codex-exec restart: ok: after the restart the run continued the conversation"
  else
    fail "codex-exec restart" "after the restart the request carried $users prompts and $answers answers"
  fi
else
  fail "codex-exec restart" "the run after the restart did not complete" "$out/restart-2.out"
fi

# Codex forgets its conversations: the next run fails saying the conversation was lost,
# the one after starts a new conversation.
rm -rf "$home/.codex/sessions"
if edge_runs "$out" lost-1 --target codex-exec --session-id restart --run-prompt "$prompt"; then
  fail "codex-exec lost conversation" "the run on a deleted conversation completed" "$out/lost-1.out"
elif ! grep -q 'the next run of this session starts a new one' "$out/lost-1.out"; then
  fail "codex-exec lost conversation" "the failure does not say the conversation was lost" \
    "$out/lost-1.out"
else
  m=$(mark)
  if edge_runs "$out" lost-2 --target codex-exec --session-id restart --run-prompt "$prompt"; then
    read -r users answers <<<"$(last_exchange "$m" "$prompt")"
    if [[ $users == 1 && $answers == 0 ]]; then
      echo "codex-exec lost conversation: ok: one failed run ($(grep -o 'no rollout found[^(]*' \
        "$out/lost-1.out" | head -1)), then a new conversation"
    else
      fail "codex-exec lost conversation" "the new run carried $users prompts and $answers answers"
    fi
  else
    fail "codex-exec lost conversation" "the run after the loss did not complete" "$out/lost-2.out"
  fi
fi

# opencode-sse: ten runs of one session, one server process the node started; after the
# session is terminated no child of the node is left. The node's children are sampled
# while the runs go on.
out=$scratch/opencode-sse
rm -rf "$out" && mkdir -p "$out"
prompt="Say hello."
m=$(mark)
port=$(free_port)
"$edge_bin" --port "$port" --adapters "$scratch/edge.yaml" --adapter cli --run-wait-sec 180 \
  --target opencode-sse --session-id ten --run-prompt "$prompt" --run-count 10 \
  --terminate-session >"$out/edge.out" 2>&1 &
edge=$!
pids+=("$edge")
sleep 0.3
start_node "$out" "$port"
: >"$out/children"
while kill -0 "$edge" 2>/dev/null; do
  pgrep -P "$node" >>"$out/children"
  sleep 0.2
done
wait "$edge"
status=$?
sleep 0.5
left=$(pgrep -P "$node" | tr '\n' ' ')
servers=$(sort -u "$out/children" | tr '\n' ' ')
alive=""
for pid in $servers; do kill -0 "$pid" 2>/dev/null && alive+="$pid "; done
completed=$(grep -c 'ended: complete' "$out/edge.out")
read -r users answers <<<"$(last_exchange "$m" "$prompt")"
if [[ $status != 0 ]]; then
  fail "opencode-sse ten runs" "$completed runs completed" "$out/edge.out"
elif [[ $(wc -w <<<"$servers") != 1 ]]; then
  fail "opencode-sse ten runs" "server processes seen: $servers"
elif [[ -n $left || -n $alive ]]; then
  fail "opencode-sse ten runs" "after terminate: children $left, still alive $alive"
elif [[ $users != 10 || $answers != 9 ]]; then
  fail "opencode-sse ten runs" "the tenth request carried $users prompts and $answers answers"
else
  echo "opencode-sse ten runs: ok: $completed runs, one server (pid $servers), the tenth" \
    "request carried the nine exchanges before it; after terminate no child left"
fi
stop_node

# Nothing of the tools outlives the runs: no process whose command line names the scratch
# folder, this script aside, once the last node has stopped and before the clean-up below
# would end any.
left=""
for pid in $(pgrep -f -- "$scratch"); do
  [[ $pid == "$$" || $(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ') == "$$" ]] && continue
  left+=$(ps -o pid=,args= -p "$pid" 2>/dev/null | cut -c1-160)$'\n'
done
if [[ -z ${left//$'\n'/} ]]; then
  echo "no tool process left: ok"
else
  fail "no tool process left" "still running:"$'\n'"$left"
fi
exit "$failed"
