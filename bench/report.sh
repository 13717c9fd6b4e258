#!/usr/bin/env bash
# What a kiv process costs, from one run: builds kiv and the benchmark tools
# in Release (build-bench/), sets up a scratch home, and prints one table of
# medians and ratios:
#   - start-up: `kiv --version` and `kiv hook-check` (no perch; the session's
#     perch idle; 20 messages pending) against a dynamically linked C++
#     hello-world built with the same compiler and flags;
#   - delivery: `kiv send` to a listening perch and to an unregistered one
#     (the spool road) against tcp_floor, which only connects, writes the
#     same frame and waits for the close;
#   - throughput: SENDERS concurrent senders delivering MESSAGES messages into
#     one polling perch, against the rate at which the same threads start
#     /bin/true (the machine's process-spawn ceiling).
# Every process figure comes from bench/spawn_timer, which starts the
# commands in turn round after round, so a load that changes during the run
# slows all of them alike and the ratios hold; the load before and after is
# printed with the table. Quiet machines give the figures worth quoting.
#
#   bench/report.sh            # RUNS=400 WARMUP=30 SENDERS=16 MESSAGES=2000
#   bench/report.sh --all      # also the in-process benchmarks' own output
#   BEFORE=/path/to/older/kiv bench/report.sh
#                              # also times that build's hook-check and send
#                              # in the same rounds, rows marked "before:"
#
# Needs only what ./test.sh needs (cmake, g++). The tools' full output is
# kept in build-bench/report/.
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
targets=(kiv bench_spawn_timer bench_hook_fixture bench_tcp_floor bench_send_e2e)
((all)) && targets+=(bench_spool_drain bench_peer_uid_bench bench_hook_lookup bench_cli_parse
                          bench_git_stamp bench_tracked_store)
cmake --build "$build" -j 4 --target "${targets[@]}" >/dev/null
mkdir -p "$logs"

# The references, outside CMake so that they link only what they use: the
# hello-world libstdc++ (shared, as the smallest C++ program does), the
# no-op nothing at all.
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
flags="$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt")"
# shellcheck disable=SC2086
"$cxx" $flags -std=c++20 "$root/bench/hello.cpp" -o "$build/hello"
# shellcheck disable=SC2086
echo 'int main() { return 0; }' | "$cxx" $flags -static -x c++ - -o "$build/noop"

kiv="$build/kiv"
fixture="$build/bench/hook_fixture"
floor="$build/bench/tcp_floor"
scratch="$(mktemp -d)"
export NUQ_HOME="$scratch/home"
unset KIV_SESSION_ID
poll_pid=""
cleanup() {
  if [[ -n "$poll_pid" ]]; then
    kill -TERM "$poll_pid" 2>/dev/null || true
    wait "$poll_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# A lived-in kivery: 30 perches of other sessions, 8 of them up, and the
# session's own perch; each hook-check reads a PreToolUse input of about 2 KB.
session=5d1e0c36-0c52-4a3e-9b8e-6f0e2b1c7a42
"$fixture" crowd 30 8
"$fixture" own bench-me "$session"
input() {  # a PreToolUse input for session $1
  local pad
  pad="$(head -c 1800 /dev/zero | tr '\0' 'x')"
  printf '{"session_id":"%s","transcript_path":"/home/u/.claude/projects/p/%s.jsonl",' "$1" "$1"
  printf '"cwd":"/home/u/p","permission_mode":"default","hook_event_name":"PreToolUse",'
  printf '"tool_name":"Bash","tool_input":{"command":"echo %s","description":"Echo"}}' "$pad"
}
input 9f0a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b >"$scratch/none.json"
input "$session" >"$scratch/mine.json"

# The scenarios do what they claim.
[[ -z "$("$kiv" hook-check <"$scratch/none.json")" ]] || { echo "no-perch run printed" >&2; exit 1; }
[[ -z "$("$kiv" hook-check <"$scratch/mine.json")" ]] || { echo "idle run printed" >&2; exit 1; }
"$fixture" fill bench-me 20
[[ "$("$kiv" hook-check <"$scratch/mine.json" | grep -o '<kiv_message ' | wc -l)" == 20 ]] ||
  { echo "pending run did not show 20 messages" >&2; exit 1; }

# The listening perch for `kiv send` and tcp_floor.
"$kiv" poll bench-listen >/dev/null 2>&1 &
poll_pid=$!
address=""
for _ in $(seq 100); do
  address="$("$floor" --lookup bench-listen 2>/dev/null || true)"
  [[ -n "$address" ]] && break
  sleep 0.1
done
[[ -n "$address" ]] || { echo "the poll did not register" >&2; exit 1; }

# The first line is the reference of spawn_timer's own ratio column.
cat >"$scratch/spec" <<EOF
hello-world|-|-|$build/hello
static no-op|-|-|$build/noop
kiv --version|-|-|$kiv --version
hook-check, no perch|$scratch/none.json|-|$kiv hook-check
hook-check, perch idle|$scratch/mine.json|-|$kiv hook-check
hook-check, 20 pending|$scratch/mine.json|$fixture fill bench-me 20|$kiv hook-check
tcp floor|-|-|$floor $address
kiv send, listening|-|-|$kiv send bench-listen bench
kiv send, spool|-|-|$kiv send bench-spool bench
EOF
before="${BEFORE:-}"
if [[ -n "$before" ]]; then
  cat >>"$scratch/spec" <<EOF
before: hook-check, no perch|$scratch/none.json|-|$before hook-check
before: hook-check, perch idle|$scratch/mine.json|-|$before hook-check
before: hook-check, 20 pending|$scratch/mine.json|$fixture fill bench-me 20|$before hook-check
before: kiv send, listening|-|-|$before send bench-listen bench
before: kiv send, spool|-|-|$before send bench-spool bench
EOF
fi

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "timing $runs rounds (after $warmup unmeasured) ..." >&2
"$build/bench/spawn_timer" "$runs" "$warmup" "$scratch/spec" >"$logs/spawn_timer.log"
load_mid="$(cut -d' ' -f1-3 /proc/loadavg)"

kill -TERM "$poll_pid"
wait "$poll_pid" 2>/dev/null || true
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
    printf "%-32s %9.3f ms  %6.2fx %-16s %s\n", name, m[name], r, "of " ref,
      target == "" ? "" : (r <= target ? "meets <= " target "x" : "MISSES <= " target "x")
  }
  END {
    printf "%-32s %12s  %s\n", "metric (median)", "value", "ratio"
    printf "%-32s %9.3f ms\n", "hello-world", m["hello-world"]
    row("static no-op", "hello-world", "")
    row("kiv --version", "hello-world", 1.1)
    row("hook-check, no perch", "hello-world", "")
    row("hook-check, perch idle", "hello-world", 1.25)
    row("hook-check, 20 pending", "hello-world", "")
    printf "%-32s %9.3f ms\n", "tcp floor", m["tcp floor"]
    row("kiv send, listening", "tcp floor", "")
    row("kiv send, spool", "tcp floor", "")
    if ("before: kiv send, spool" in m) {
      row("before: hook-check, no perch", "hello-world", "")
      row("before: hook-check, perch idle", "hello-world", "")
      row("before: hook-check, 20 pending", "hello-world", "")
      row("before: kiv send, listening", "tcp floor", "")
      row("before: kiv send, spool", "tcp floor", "")
    }
    if (match(tput, /= [0-9]+ messages\/s/)) rate = substr(tput, RSTART + 2, RLENGTH - 13)
    if (match(tput, /: [0-9]+ processes\/s/)) ceil = substr(tput, RSTART + 2, RLENGTH - 14)
    if (match(tput, /missing [0-9]+, printed more than once [0-9]+, unknown lines [0-9]+, failed sends [0-9]+/))
      check = substr(tput, RSTART, RLENGTH)
    if (rate != "" && ceil != "")
      printf "%-32s %8d /s   %6.2fx of spawn ceiling %d /s (%s)\n", "send throughput", rate,
        rate / ceil, ceil, check
    else
      print "send throughput: not found in the output of send_e2e"
  }' "$logs/spawn_timer.log"
echo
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
