#!/usr/bin/env bash
# Whole-process cost of `kiv hook-check`, which Claude Code runs before every
# tool call of every session, against a hello-world C++ program built with
# the same flags (and `kiv --version`, kiv's own start-up). Builds kiv and the fixture tool in Release under
# build-bench/, sets up a home in a temporary directory and times with
# hyperfine:
#   - no perch:            the session holds no perch (scan, then the walk up
#                          the process chain, which finds none)
#   - perch, idle:         the session's perch, nothing pending (cache warm)
#   - perch, idle, cold:   the same with the session cache removed before
#                          each run (what the cache saves)
#   - perch, 20 pending:   twenty messages shown and marked delivered; the
#                          spool is refilled before each run
# The kivery also holds 30 perches of other sessions, 8 of them up. Each
# command reads a PreToolUse input of about 2 KB on standard input; the
# commands run through hyperfine's shell (for the redirection), whose own
# start-up hyperfine measures and subtracts.
#
# The in-process cost of the lookups and the spool peek alone is printed
# first (bench/hook_lookup.cpp).
#
#   bench/hook_check_bench.sh [RUNS]     (default 1000 runs each)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
runs="${1:-1000}"

command -v hyperfine >/dev/null ||
  { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kiv bench_hook_fixture bench_hook_lookup -j 4 >/dev/null

# hello is built outside CMake so that it links libstdc++ alone, as the
# smallest C++ program does.
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
flags="$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt")"
"$cxx" $flags -std=c++20 -Wall -Wextra "$root/bench/hello.cpp" -o "$build/hello"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export NUQ_HOME="$work/home"
unset KIV_SESSION_ID

kiv="$build/kiv"
fixture="$build/bench/hook_fixture"
"$fixture" crowd 30 8
"$fixture" own bench-me 5d1e0c36-0c52-4a3e-9b8e-6f0e2b1c7a42

input() {  # a PreToolUse input for session $1
  local pad
  pad="$(head -c 1800 /dev/zero | tr '\0' 'x')"
  printf '{"session_id":"%s","transcript_path":"/home/u/.claude/projects/p/%s.jsonl",' "$1" "$1"
  printf '"cwd":"/home/u/p","permission_mode":"default","hook_event_name":"PreToolUse",'
  printf '"tool_name":"Bash","tool_input":{"command":"echo %s","description":"Echo"}}' "$pad"
}
input 9f0a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b >"$work/none.json"
input 5d1e0c36-0c52-4a3e-9b8e-6f0e2b1c7a42 >"$work/mine.json"

# Sanity: the scenarios do what they claim.
[ -z "$("$kiv" hook-check <"$work/none.json")" ] || { echo "no-perch run printed" >&2; exit 1; }
[ -z "$("$kiv" hook-check <"$work/mine.json")" ] || { echo "idle run printed" >&2; exit 1; }
"$fixture" fill bench-me 20
[ "$("$kiv" hook-check <"$work/mine.json" | grep -o '<kiv_message ' | wc -l)" = 20 ] ||
  { echo "pending run did not show 20 messages" >&2; exit 1; }

echo "compiler: $("$cxx" --version | head -1); flags: $flags -std=c++20"
"$build/bench/hook_lookup" 30 2000
# --prepare is given once per command, in command order.
hyperfine --warmup 50 --runs "$runs" --export-json "$build/hook_check_bench.json" \
  --prepare true --prepare true --prepare true --prepare true \
  --prepare "rm -rf $NUQ_HOME/kivery/.session-cache" \
  --prepare "$fixture fill bench-me 20" \
  --command-name "hello-world" "$build/hello <$work/none.json" \
  --command-name "kiv --version" "$kiv --version <$work/none.json" \
  --command-name "hook-check, no perch" "$kiv hook-check <$work/none.json" \
  --command-name "hook-check, perch, idle" "$kiv hook-check <$work/mine.json" \
  --command-name "hook-check, perch, idle, no cache" "$kiv hook-check <$work/mine.json" \
  --command-name "hook-check, perch, 20 pending" "$kiv hook-check <$work/mine.json"
# Medians resist the outliers of a busy machine better than means.
if command -v jq >/dev/null; then
  echo "median / min in ms:"
  jq -r '.results[] | [.command, (.median * 1000), (.min * 1000)]
         | "  \(.[0]): \(.[1] * 100 | round / 100) / \(.[2] * 100 | round / 100)"' \
    "$build/hook_check_bench.json"
fi
