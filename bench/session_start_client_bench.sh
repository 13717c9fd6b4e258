#!/usr/bin/env bash
# What a session start with kiv's plugin costs as the real Claude Code itself
# reports it: the duration of the SessionStart hook in the client's debug log
# ("Hooks: SessionStart:startup [<command>] finished with status 0 (N ms)"),
# against the same plugin whose SessionStart hook is /bin/true, registered in
# the same place (the plugin's hooks/hooks.json). Three cases:
#   first   the first session in a fresh home: kiv makes its home, writes the
#           primer and puts KIV into the client's settings.json (home and
#           client settings are set back before each run)
#   later   a later session of the same home and settings
#   live    a later session whose Claude process owns a live perch of the
#           project (record naming the client's pid as its Claude process,
#           its listener up, a saved context in the tracked store): no offer,
#           the agent-id list is bumped, the psyche context downloaded
# A third plugin's SessionStart hook cats what kiv's hook printed in the
# case: the client's handling of kiv's output, apart from kiv's process.
# Each round runs every case once with each of the three, in turn, so that a
# change of the machine's load meets all alike; the figures are medians of
# the runs and of each round's differences. Every run is checked: the hook
# succeeded and (kiv) printed what its case should. The
# client runs in print mode against the tests' Messages API double, under a
# whole, explicit environment, in homes of a temporary directory.
#
#   bench/session_start_client_bench.sh [RUNS]     (default 15 rounds)
# NO_DEBUG=1 runs the client without its debug log (into which it copies the
# hook's output three times): only the events are timed then.
# TMPDIR=/dev/shm keeps every home on tmpfs: the cost of the hook's file
# replacements on a busy disk then drops out of the figures.
# CLAUDE=<path to claude> picks the client; by default it is installed into
# build-bench/claude-code by scripts/install-claude-code.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
runs="${1:-15}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kiv bench_api_double bench_hook_fixture bench_psyche_download \
  -j 4 >/dev/null
if [ -z "${CLAUDE:-}" ]; then
  "$root/scripts/install-claude-code.sh" "$build/claude-code"
  CLAUDE="$build/claude-code/node_modules/.bin/claude"
fi
[ -x "$CLAUDE" ] || { echo "no client at $CLAUDE" >&2; exit 1; }

kiv="$build/kiv"
fixture="$build/bench/hook_fixture"
source "$root/bench/api_double_scene.sh"
api_double_scene "$build"

# The plugins: kiv's as install-plugin.sh lays it out, and the same with
# another SessionStart command: /bin/true, and cat of what kiv's hook printed
# in its last run of the case (what the client does with kiv's output, apart
# from kiv's process).
variants=(kiv true cat)
"$root/scripts/install-plugin.sh" --exe "$kiv" "$work/market-kiv" >/dev/null
version="$("$kiv" --version)"
version="${version#kiv }"
for v in true cat; do
  cp -a "$work/market-kiv" "$work/market-$v"
  case "$v" in
    true) command='/bin/true' ;;
    cat) command='/bin/cat "$BENCH_HOOK_OUTPUT"' ;;
  esac
  python3 - "$work/market-$v/$version/hooks/hooks.json" "$command" <<'EOF'
import json, sys
path, command = sys.argv[1], sys.argv[2]
doc = json.load(open(path))
for group in doc["hooks"]["SessionStart"]:
    for hook in group["hooks"]:
        hook["command"] = command
json.dump(doc, open(path, "w"), indent=2)
EOF
done

client_env() {  # variant, case: the whole environment of a run
  local d="$work/$1-$2"
  printf '%s\n' PATH=/usr/local/bin:/usr/bin:/bin "HOME=$d/user" "CLAUDE_CONFIG_DIR=$d/claude" \
    "NUQ_HOME=$d/nuq" "TMPDIR=$d/tmp" SHELL=/bin/bash LANG=C.UTF-8 \
    "ANTHROPIC_BASE_URL=$base_url" ANTHROPIC_API_KEY=bench-key \
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 CLAUDE_CODE_MAX_RETRIES=0 COMPUTERNAME=bench-host \
    "BENCH_HOOK_OUTPUT=$work/kiv-$2/hook-output"
}

# Runs the client with `args` for variant $1, case $2 in the case's project;
# with OWN_PERCH set, the process first writes the live perch naming itself
# as the Claude process, then becomes the client (same pid).
client() {
  local v="$1" c="$2"
  shift 2
  local -a env
  mapfile -t env < <(client_env "$v" "$c")
  local d="$work/$v-$c"
  if [ -n "${OWN_PERCH:-}" ]; then
    (cd "$d/project" && env -i "${env[@]}" bash -c \
      '"$0" perch bench-self live $$ 00000000-0000-4000-8000-000000000000 $$ &&
       exec "$@"' "$fixture" "$CLAUDE" "$@")
  else
    (cd "$d/project" && env -i "${env[@]}" "$CLAUDE" "$@")
  fi
}

setup_case() {  # variant, case
  local v="$1" c="$2" d="$work/$1-$2"
  mkdir -p "$d/user" "$d/claude" "$d/tmp" "$d/project"
  git -C "$d/project" init -q -b main
  git -C "$d/project" -c user.name=b -c user.email=b@b.invalid commit -q --allow-empty -m first
  client "$v" "$c" plugin marketplace add "$work/market-$v" >/dev/null
  client "$v" "$c" plugin install nuq@vantor >/dev/null
  if [ "$c" = first ]; then
    cp -a "$d/claude" "$d/claude.installed"
    cp -a "$d/user" "$d/user.installed"
    return
  fi
  # One session already ran in this home.
  client "$v" "$c" -p hi >/dev/null
  if [ "$c" = live ]; then
    NUQ_HOME="$d/nuq" COMPUTERNAME=bench-host "$build/bench/psyche_download" setup \
      "$d/project" bench-self
    mkdir -p "$d/nuq/kivery/bench-self-psyche"
    : >"$d/nuq/kivery/bench-self-psyche/ready"
  fi
}

fail() {  # message; keeps the run's files for a look
  echo "$1" >&2
  cp "$2" "$build/session_start_client_bench.failed.jsonl" 2>/dev/null || true
  cp "$3" "$build/session_start_client_bench.failed.log" 2>/dev/null || true
  exit 1
}

# One timed run: prints the hook's duration in ms as the client's debug log
# gives it (or "-" under NO_DEBUG=1), then the time between the client's
# hook_started and hook_response events. A run of kiv keeps what its hook
# printed, for the cat variant.
timed() {  # variant, case
  local v="$1" c="$2" d="$work/$1-$2"
  if [ "$c" = first ]; then
    rm -rf "$d/nuq" "$d/claude" "$d/user"
    cp -a "$d/claude.installed" "$d/claude"
    cp -a "$d/user.installed" "$d/user"
  fi
  local log="$d/debug.log" out="$d/out.jsonl"
  local -a debug=(--debug-file "$log")
  [ -z "${NO_DEBUG:-}" ] || debug=()
  rm -f "$log"
  OWN_PERCH="$([ "$c" = live ] && echo 1 || true)" client "$v" "$c" -p hi \
    --output-format stream-json --verbose --include-hook-events "${debug[@]}" >"$out"
  local by_log="-"
  if [ -z "${NO_DEBUG:-}" ]; then
    local line
    line="$(grep -E 'Hooks: SessionStart:startup \[.* finished with status' "$log" || true)"
    [ "$(printf '%s\n' "$line" | grep -c .)" = 1 ] ||
      fail "$v/$c: not one SessionStart hook in the debug log" "$out" "$log"
    case "$line" in *"status 0 ("*) ;; *) fail "$v/$c: $line" "$out" "$log" ;; esac
    by_log="$(echo "$line" | sed -E 's/.*\(([0-9]+)ms\)$/\1/')"
  fi
  local by_events
  by_events="$(python3 - "$out" "$d/hook-output" <<'PY'
import datetime, json, sys
started, done = {}, {}
for line in open(sys.argv[1]):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("type") != "system" or e.get("hook_event") != "SessionStart":
        continue
    at = datetime.datetime.fromisoformat(e["written_at"].replace("Z", "+00:00"))
    if e.get("subtype") == "hook_started":
        started[e["hook_id"]] = at
    elif e.get("subtype") == "hook_response" and e.get("exit_code") == 0:
        done[e["hook_id"]] = at
        with open(sys.argv[2], "w") as f:
            f.write(e["stdout"])
if len(started) != 1 or started.keys() != done.keys():
    sys.exit("not one successful SessionStart hook in the events")
(k,) = started
print(round((done[k] - started[k]).total_seconds() * 1000))
PY
)" || fail "$v/$c: no duration in the events" "$out" "$log"
  if [ "$v" = kiv ]; then
    local want
    case "$c" in
      first) want='<nuq-primer>' ;;
      later) want='<nuq-live-auto-pick>' ;;
      live) want='<psyche-context id=' ;;
    esac
    grep '"subtype":"hook_response"' "$out" | grep -q -F "$want" ||
      fail "kiv/$c: the hook's output lacks $want" "$out" "$log"
    if [ "$c" != first ] && grep '"subtype":"hook_response"' "$out" | grep -q -F '<nuq-primer>'; then
      fail "kiv/$c: the primer again" "$out" "$log"
    fi
  fi
  echo "$by_log $by_events"
}

median() {
  sort -n | awk '{ v[NR] = $1 }
    END { if (NR == 0 || v[1] == "-") print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

cases=(first later live)
for c in "${cases[@]}"; do
  for v in "${variants[@]}"; do setup_case "$v" "$c"; done
done

round() {  # number; round 0 is untimed (kiv's output for cat, caches warm)
  local i="$1" c v kl ke tl te
  for c in "${cases[@]}"; do
    # kiv runs first in odd rounds and last in even ones, so that neither
    # variant always follows the same other.
    if ((i % 2)); then order=(kiv true cat); else order=(true cat kiv); fi
    ((i > 0)) || order=(kiv true cat)
    for v in "${order[@]}"; do timed "$v" "$c" >"$work/$v-$c.last"; done
    ((i > 0)) || continue
    read -r tl te <"$work/true-$c.last"
    for v in kiv cat; do
      read -r kl ke <"$work/$v-$c.last"
      echo "$kl" >>"$work/$v-$c.log"
      echo "$ke" >>"$work/$v-$c.events"
      if [ "$kl" = - ]; then echo -; else echo $((kl - tl)); fi >>"$work/$v-true-$c.log"
      echo $((ke - te)) >>"$work/$v-true-$c.events"
    done
    echo "$tl" >>"$work/true-$c.log"
    echo "$te" >>"$work/true-$c.events"
  done
}

echo "client: $("$CLAUDE" --version); kiv $version; $runs rounds after one untimed"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
for ((i = 0; i <= runs; i++)); do
  round "$i"
  printf '.' >&2
done
echo >&2
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "SessionStart hook as the client reports it, medians of $runs runs in ms"
echo "(log: the duration in its debug log; events: hook_started to hook_response;"
echo " cat: a hook printing what kiv's printed; the last two: medians of each round's difference):"
printf '  %-6s %-7s %7s %10s %7s %11s %11s\n' case clock kiv /bin/true cat kiv-true cat-true
for c in "${cases[@]}"; do
  for k in log events; do
    printf '  %-6s %-7s %7s %10s %7s %11s %11s\n' "$c" "$k" "$(median <"$work/kiv-$c.$k")" \
      "$(median <"$work/true-$c.$k")" "$(median <"$work/cat-$c.$k")" \
      "$(median <"$work/kiv-true-$c.$k")" "$(median <"$work/cat-true-$c.$k")"
  done
done
