#!/usr/bin/env bash
# What a kiv process costs, from one run: builds kiv and the benchmark tools
# in Release (build-bench/), sets up a scratch home, and prints one table of
# medians and ratios:
#   - start-up: `kiv --version`, the hooks Claude Code runs most (hook-check
#     with the session's perch and no poll, and with no perch; hook-prompt;
#     hook-idle; plugin-session-start at startup without a perch) and `kiv
#     send`, each in an empty kivery and in one with 1,000 other perches
#     (half up, half offline); plugin-session-start of the session's own
#     live perch with a stored context, in a clone whose head is its
#     upstream's and the stored one; all against the smallest dynamically
#     linked C++
#     program (bench/hello_c.cpp, libc only); the <iostream> hello-world and
#     a static no-op are rows beside it;
#   - a backlog: hook-check with one message pending and with 100,000
#     (a perch offline for a while), the second against the first, and the
#     peak memory of one call of each;
#   - delivery: `kiv send` to a listening perch and to an unregistered one
#     (the spool road) against tcp_floor, which only connects, writes the
#     same frame and waits for the close;
#   - throughput: SENDERS concurrent senders delivering MESSAGES messages into
#     one polling perch, against the rate at which the same threads start
#     /bin/true (the machine's process-spawn ceiling);
#   - inside the real Claude Code (bench/client_hooks_bench.sh): each hook of
#     a session as the client's debug log times it, with kiv's plugin and
#     with /bin/true as every hook, in turn.
# Every process figure comes from bench/spawn_timer, which starts the
# commands in turn round after round, so a load that changes during the run
# slows all of them alike and the ratios hold; the load before and after is
# printed with the table. Quiet machines give the figures worth quoting.
#
#   bench/report.sh            # RUNS=400 WARMUP=30 SENDERS=16 MESSAGES=2000
#   bench/report.sh --all      # also the in-process benchmarks' own output
#   BEFORE=/path/to/older/kiv bench/report.sh
#                              # also times that build's rows of both kiveries
#                              # in the same rounds, marked "before:"
#   CLIENT_RUNS=20 bench/report.sh
#                              # sessions per plugin in the real Claude Code
#                              # (default 10; 0 leaves that table out)
#
# Needs only what ./test.sh needs (cmake, g++, npm for the client). The
# tools' full output is kept in build-bench/report/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
logs="$build/report"
runs="${RUNS:-400}"
warmup="${WARMUP:-30}"
senders="${SENDERS:-16}"
messages="${MESSAGES:-2000}"
all=0
[[ "${1:-}" == "--all" ]] && all=1

echo "building (Release) ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_BENCH=ON >/dev/null
targets=(kiv bench_spawn_timer bench_hook_fixture bench_tcp_floor bench_send_e2e
         bench_psyche_download)
((all)) && targets+=(bench_spool_drain bench_peer_uid_bench bench_hook_lookup bench_cli_parse
                          bench_git_stamp bench_tracked_store)
cmake --build "$build" -j "${JOBS:-4}" --target "${targets[@]}" >/dev/null
mkdir -p "$logs"

# The references, outside CMake so that they link only what they use: the
# hello-world libstdc++ (shared, as the smallest C++ program does), the
# no-op nothing at all.
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
flags="$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt")"
# shellcheck disable=SC2086
"$cxx" $flags -std=c++20 "$root/bench/hello.cpp" -o "$build/hello"
# shellcheck disable=SC2086
"$cxx" $flags -std=c++20 "$root/bench/hello_c.cpp" -o "$build/hello_c"
# shellcheck disable=SC2086
echo 'int main() { return 0; }' | "$cxx" $flags -static -x c++ - -o "$build/noop"

fixture="$build/bench/hook_fixture"
scratch="$(mktemp -d)"
export NUQ_HOME="$scratch/home"
unset KIV_SESSION_ID
poll_pid=""
cleanup() {
  local p
  for p in $poll_pid; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Every program timed runs from a fresh copy, as scripts/install-plugin.sh
# installs kiv. An executable the linker has just written sits in the page
# cache page by page, and mapping it in costs each start far more than the
# same file copied in one stream (kept in large pieces): on this kernel a
# hook ran 1.3x the hello-world from the build's own output and 1.06x from
# a copy of it, the same bytes.
mkdir "$scratch/bin"
fresh_copy() {  # PROGRAM NAME -> prints the path of its copy
  cp "$1" "$scratch/bin/$2"
  echo "$scratch/bin/$2"
}
kiv="$(fresh_copy "$build/kiv" kiv)"
floor="$(fresh_copy "$build/bench/tcp_floor" tcp_floor)"
hello_c="$(fresh_copy "$build/hello_c" hello_c)"
hello="$(fresh_copy "$build/hello" hello)"
noop="$(fresh_copy "$build/noop" noop)"

# Two kiveries: one with no perch but the session's own, and one that also
# holds 1,000 perches of other sessions, half of them up and half offline
# ("ready" removed), for the hooks whose cost must not grow with them. Each
# hook reads an input of about 2 KB. The session start has no Claude process
# above it, no plugin and /dev/null for its environment file.
session=5d1e0c36-0c52-4a3e-9b8e-6f0e2b1c7a42
stranger=9f0a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b
home_none="$scratch/home"
home_crowd="$scratch/home-crowd"
export HOME="$scratch/user" CLAUDE_CONFIG_DIR="$scratch/claude" CLAUDE_ENV_FILE="$scratch/session.env"
unset CLAUDE_PLUGIN_ROOT KIV_HANDOFF_CHILD NUQ_TRAMPOLINE_GUARD KIV_SKIP_RESUME
mkdir -p "$HOME" "$CLAUDE_CONFIG_DIR"
NUQ_HOME="$home_crowd" "$fixture" crowd 1000 500
for h in "$home_none" "$home_crowd"; do NUQ_HOME="$h" "$fixture" own bench-me "$session"; done
# shellcheck source=bench/hook_input.sh
source "$root/bench/hook_input.sh"
hook_input "$stranger" PreToolUse >"$scratch/none.json"
hook_input "$session" PreToolUse >"$scratch/mine.json"
hook_input "$session" UserPromptSubmit >"$scratch/prompt.json"
hook_input "$session" Notification >"$scratch/idle.json"
hook_input "$stranger" SessionStart >"$scratch/start.json"

# The session's own live perch with a stored context (memory format, front
# matter of the project's current stamp, a 200-line body), in a clone whose
# branch is its upstream's commit: no drift, nothing to pull. The record
# names the timer, the Claude process above the hook, as its parent; each
# start rewrites it as the hook left it before.
# shellcheck source=bench/live_scene.sh
source "$root/bench/live_scene.sh"
home_live="$scratch/home-live"
project="$(live_scene "$scratch" "$build" "$home_live")" ||
  { echo "could not set up the live perch's scene" >&2; exit 1; }
live_perch() {  # HOME-DIR PARENT-PID
  echo "NUQ_HOME=$1 $fixture perch bench-self live BUSY $session $2"
}

# The scenarios do what they claim.
for h in "$home_none" "$home_crowd"; do
  for i in none mine prompt; do
    cmd=hook-check
    [[ "$i" == prompt ]] && cmd=hook-prompt
    [[ -z "$(NUQ_HOME="$h" "$kiv" "$cmd" <"$scratch/$i.json")" ]] ||
      { echo "$cmd ($i) printed in $h" >&2; exit 1; }
  done
done
out="$(cd "$project" && bash -c 'exec -a claude-check bash -c "$1"' _ \
  "$(live_perch "$home_live" '$$'); NUQ_HOME=$home_live $kiv plugin-session-start; true" <"$scratch/start.json")"
# The blocks come inside one JSON object: its quotes are escaped.
out="${out//\\\"/\"}"
case "$out" in
  *'<psyche-context id="bench-self">'*'commits_since="0" commits_unpulled="0"'*) ;;
  *) echo "the live perch's start showed no context: $out" >&2; exit 1 ;;
esac
case "$out" in *'ATTENTION SELF'*) echo "drift in the live perch's start" >&2; exit 1 ;; esac
"$fixture" fill bench-me 20
[[ "$("$kiv" hook-check <"$scratch/mine.json" | grep -o '<kiv_message ' | wc -l)" == 20 ]] ||
  { echo "pending run did not show 20 messages" >&2; exit 1; }

# A perch that was offline for a while: 100,000 messages wait. Each call
# shows one block and marks it, so over all rounds the backlog shrinks by a
# few tens of thousands at most and stays near its size.
home_backlog="$scratch/home-backlog"
NUQ_HOME="$home_backlog" "$fixture" own bench-me "$session"
NUQ_HOME="$home_backlog" "$fixture" fill bench-me 100000

# An older build keeps its session cache in another form; in the same homes
# each build would void the other's entries, so it gets copies of its own.
before="${BEFORE:-}"
homes=("$home_none" "$home_crowd")
if [[ -n "$before" ]]; then
  before="$(fresh_copy "$before" kiv-before)"
  cp -a "$home_none" "$home_none-before"
  cp -a "$home_crowd" "$home_crowd-before"
  # A copy of the store's worktree would still point into the original.
  NUQ_HOME="$home_live-before" "$build/bench/psyche_download" setup "$project" bench-self
  homes+=("$home_none-before" "$home_crowd-before")
fi

# The listening perch for `kiv send` and tcp_floor, in every kivery.
for h in "${homes[@]}"; do
  NUQ_HOME="$h" "$kiv" poll bench-listen >/dev/null 2>&1 &
  poll_pid+=" $!"
done
# Each kivery's send rows are compared with tcp_floor to that kivery's own
# listener.
declare -A address
for h in "${homes[@]}"; do
  address[$h]=""
  for _ in $(seq 100); do
    address[$h]="$(NUQ_HOME="$h" "$floor" --lookup bench-listen 2>/dev/null || true)"
    [[ -n "${address[$h]}" ]] && break
    sleep 0.1
  done
  [[ -n "${address[$h]}" ]] || { echo "the poll did not register in $h" >&2; exit 1; }
done

# The first line is the reference of spawn_timer's own ratio column. Each
# kiv row runs in the empty kivery and, marked "1000:", in the crowded one.
kiv_rows() {  # PREFIX KIV HOME-SUFFIX
  local p="$1" k="$2" e="NUQ_HOME=$home_none$3" c="NUQ_HOME=$home_crowd$3"
  cat <<EOR
${p}hook-check, no perch|$scratch/none.json|-|$e $k hook-check
${p}hook-check, perch no poll|$scratch/mine.json|-|$e $k hook-check
${p}hook-prompt, perch|$scratch/prompt.json|-|$e $k hook-prompt
${p}hook-idle, perch|$scratch/idle.json|-|$e $k hook-idle
${p}session-start, no perch|$scratch/start.json|-|$e $k plugin-session-start
${p}session-start, own live perch|$scratch/start.json|$(live_perch "$home_live$3" '$PPID')|-C $project NUQ_HOME=$home_live$3 $k plugin-session-start
${p}tcp floor|-|-|$floor ${address[$home_none$3]}
${p}kiv send, listening|-|-|$e $k send bench-listen bench
${p}1000: hook-check, no perch|$scratch/none.json|-|$c $k hook-check
${p}1000: hook-check, perch no poll|$scratch/mine.json|-|$c $k hook-check
${p}1000: hook-prompt, perch|$scratch/prompt.json|-|$c $k hook-prompt
${p}1000: hook-idle, perch|$scratch/idle.json|-|$c $k hook-idle
${p}1000: session-start, no perch|$scratch/start.json|-|$c $k plugin-session-start
${p}1000: tcp floor|-|-|$floor ${address[$home_crowd$3]}
${p}1000: kiv send, listening|-|-|$c $k send bench-listen bench
EOR
}
{
  cat <<EOS
hello-world|-|-|$hello_c
hello-world iostream|-|-|$hello
static no-op|-|-|$noop
kiv --version|-|-|$kiv --version
hook-check, 20 pending|$scratch/mine.json|$fixture fill bench-me 20|$kiv hook-check
hook-check, 1 pending|$scratch/mine.json|$fixture fill bench-me 1|$kiv hook-check
hook-check, 100000 pending|$scratch/mine.json|-|NUQ_HOME=$home_backlog $kiv hook-check
kiv send, spool|-|-|$kiv send bench-spool bench
EOS
  kiv_rows "" "$kiv" ""
} >"$scratch/spec"
if [[ -n "$before" ]]; then kiv_rows "before: " "$before" -before >>"$scratch/spec"; fi

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "timing $runs rounds (after $warmup unmeasured) ..." >&2
# The timer runs under a name holding "claude", as Claude Code is to its
# hooks, so the hooks' walk up the process chain stops at it as it would
# under Claude instead of climbing to init.
cp "$build/bench/spawn_timer" "$build/bench/claude-timer"
"$build/bench/claude-timer" "$runs" "$warmup" "$scratch/spec" >"$logs/spawn_timer.log"
load_mid="$(cut -d' ' -f1-3 /proc/loadavg)"

for p in $poll_pid; do
  kill -TERM "$p"
  wait "$p" 2>/dev/null || true
done
poll_pid=""
echo "throughput: $senders senders, $messages messages ..." >&2
# A failed check (a message lost or shown twice) still prints its line.
"$build/bench/send_e2e" "$kiv" throughput "$senders" "$messages" >"$logs/throughput.log" 2>&1 ||
  echo "send_e2e reported a failure; its output is in $logs/throughput.log" >&2
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

echo "kiv: linked $(sed -n 's/^KIV_LINK:[A-Z]*=//p' "$build/CMakeCache.txt")"
echo "compiler: $("$cxx" --version | head -1); flags: $flags"
echo "machine: $(nproc) cores; load (1/5/15 min) before: $load_before; after timing: $load_mid;" \
  "after throughput: $load_after"
echo "runs: $runs per command, interleaved (after $warmup unmeasured rounds)"
echo
awk -v tput="$(cat "$logs/throughput.log")" '
  /^median / { sub(/^median /, ""); i = index($0, "="); m[substr($0, 1, i - 1)] = substr($0, i + 1) }
  function row(name, ref, target,   r) {
    r = m[name] / m[ref]
    printf "%-40s %9.3f ms  %6.2fx %-16s %s\n", name, m[name], r, "of " ref,
      target == "" ? "" : (r <= target ? "meets <= " target "x" : "MISSES <= " target "x")
  }
  END {
    printf "%-40s %12s  %s\n", "metric (median)", "value", "ratio"
    printf "%-40s %9.3f ms\n", "hello-world", m["hello-world"]
    row("hello-world iostream", "hello-world", "")
    row("static no-op", "hello-world", "")
    row("kiv --version", "hello-world", "")
    row("hook-check, 20 pending", "hello-world", "")
    row("hook-check, 1 pending", "hello-world", "")
    row("hook-check, 100000 pending", "hook-check, 1 pending", 1.2)
    n = split("|before: ", pre, "|")
    for (i = 1; i <= n; i++) {
      if (!((pre[i] "hook-check, no perch") in m)) continue
      for (j = 0; j < 2; j++) {
        c = (j ? "1000: " : "")
        row(pre[i] c "hook-check, perch no poll", "hello-world", 1.1)
        row(pre[i] c "hook-check, no perch", "hello-world", 1.1)
        row(pre[i] c "hook-prompt, perch", "hello-world", 1.15)
        row(pre[i] c "hook-idle, perch", "hello-world", 1.15)
        row(pre[i] c "session-start, no perch", "hello-world", 1.25)
      }
      row(pre[i] "session-start, own live perch", "hello-world", "")
    }
    printf "%-40s %9.3f ms\n", "tcp floor", m["tcp floor"]
    row("kiv send, spool", "tcp floor", "")
    for (i = 1; i <= n; i++) {
      if (!((pre[i] "kiv send, listening") in m)) continue
      if (pre[i] != "") row(pre[i] "tcp floor", "tcp floor", "")
      row(pre[i] "1000: tcp floor", "tcp floor", "")
      row(pre[i] "kiv send, listening", pre[i] "tcp floor", 1.3)
      row(pre[i] "1000: kiv send, listening", pre[i] "1000: tcp floor", 1.3)
    }
    if (match(tput, /= [0-9]+ messages\/s/)) rate = substr(tput, RSTART + 2, RLENGTH - 13)
    if (match(tput, /: [0-9]+ processes\/s/)) ceil = substr(tput, RSTART + 2, RLENGTH - 14)
    if (match(tput, /missing [0-9]+, printed more than once [0-9]+, unknown lines [0-9]+, failed sends [0-9]+/))
      check = substr(tput, RSTART, RLENGTH)
    if (rate != "" && ceil != "")
      printf "%-40s %8d /s   %6.2fx of spawn ceiling %d /s (%s)\n", "send throughput", rate,
        rate / ceil, ceil, check
    else
      print "send throughput: not found in the output of send_e2e"
  }' "$logs/spawn_timer.log"
# The peak memory of one call with one message and with the backlog.
if [[ -x /usr/bin/time ]]; then
  "$fixture" fill bench-me 1
  one="$(/usr/bin/time -f %M "$kiv" hook-check <"$scratch/mine.json" 2>&1 >/dev/null | tail -1)"
  many="$(NUQ_HOME="$home_backlog" /usr/bin/time -f %M "$kiv" hook-check <"$scratch/mine.json" \
    2>&1 >/dev/null | tail -1)"
  printf '%-40s %9s KB\n' "peak memory, hook-check, 1 pending" "$one" \
    "peak memory, hook-check, 100000 pending" "$many"
fi
echo
# The same hooks inside the real Claude Code, against /bin/true as a hook
# (and the BEFORE build's), the figure a user feels; CLIENT_RUNS=0 leaves
# it out.
if (("${CLIENT_RUNS:-10}" > 0)); then
  BEFORE="${BEFORE:-}" "$root/bench/client_hooks_bench.sh" "${CLIENT_RUNS:-10}" \
    2>"$logs/client_hooks.log" | tee "$logs/client_hooks.out" ||
    echo "the real-client figures failed; see $logs/client_hooks.log"
  echo
fi
echo "per command (spawn_timer):"
grep -v '^median ' "$logs/spawn_timer.log"

if ((all)); then
  echo
  echo "in-process figures:"
  "$build/bench/cli_parse" | tee "$logs/cli_parse.log"
  NUQ_HOME="$scratch/lookup-home" "$build/bench/hook_lookup" 30 2000 |
    tee "$logs/hook_lookup.log"
  "$build/bench/spool_drain" 100000 100 | tee "$logs/spool_drain.log"
  "$build/bench/peer_uid_bench" | tee "$logs/peer_uid.log"
  "$build/bench/git_stamp" "${GIT_RUNS:-100}" | tee "$logs/git_stamp.log"
  NUQ_HOME="$scratch/tracked-home" "$build/bench/tracked_store" "${TRACKED_FIRST_RUNS:-10}" \
    "${TRACKED_COMMIT_RUNS:-30}" | tee "$logs/tracked_store.log"
  "$root/bench/psyche_download_bench.sh" "${DOWNLOAD_RUNS:-200}" | tee "$logs/psyche_download.log"
fi
