#!/usr/bin/env bash
# Minor page faults of each hook in its common case, against /bin/true and a
# static no-op counted in the same run: the memory a hook touches, which is
# most of what a start costs and, unlike a time, gives the same figure on a
# loaded machine as on a quiet one. Builds kiv in Release (build-bench/),
# sets up a scratch home with the session's own perch and prints, per row,
# the fewest faults of RUNS runs (after two that settle the session cache):
#   - hook-check, perch:     the session's perch, nothing pending, no poll
#   - hook-check, no perch:  a session that holds none (scan, then the walk
#                            up the process chain)
#   - hook-prompt, hook-idle: the session's perch, nothing pending
#   - plugin-session-start:  at startup, no perch, no plugin, /dev/null for
#                            the environment file
#
#   bench/hook_faults.sh                       # RUNS=5
#   BEFORE=/path/to/older/kiv bench/hook_faults.sh
#                              # also counts that build, in homes of its own
#                              # (an older build keeps its cache in another form);
#                              # several, separated by spaces, get a column each
#   BUILD=build-tests bench/hook_faults.sh    # counts the kiv of that build
#                              # as it is configured (its bench tools built)
#
# Every program counted runs from a fresh copy, as scripts/install-plugin.sh
# installs kiv: a file the linker has just written sits in the page cache in
# small pieces, and a start maps in fewer pages at a time from it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${RUNS:-5}"
if [[ -n "${BUILD:-}" ]]; then
  build="$(cd "$BUILD" && pwd)"
else
  build="$root/build-bench"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
    -DKIV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "${JOBS:-4}" --target kiv bench_hook_fixture >/dev/null
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
flags="$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt")"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
fresh_copy() {  # PROGRAM NAME -> prints the path of its copy
  cp "$1" "$scratch/bin/$2"
  echo "$scratch/bin/$2"
}
kiv="$(fresh_copy "$build/kiv" kiv)"
true_bin="$(fresh_copy /bin/true true)"
# shellcheck disable=SC2086
echo 'int main() { return 0; }' | "$cxx" $flags -static -x c++ - -o "$scratch/bin/noop"
befores=()
for older in ${BEFORE:-}; do befores+=("$(fresh_copy "$older" "kiv-before${#befores[@]}")"); done
fixture="$build/bench/hook_fixture"

session=5d1e0c36-0c52-4a3e-9b8e-6f0e2b1c7a42
stranger=9f0a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b
export HOME="$scratch/user" CLAUDE_CONFIG_DIR="$scratch/claude" CLAUDE_ENV_FILE="$scratch/session.env"
unset KIV_SESSION_ID CLAUDE_PLUGIN_ROOT KIV_HANDOFF_CHILD NUQ_TRAMPOLINE_GUARD KIV_SKIP_RESUME
mkdir -p "$HOME" "$CLAUDE_CONFIG_DIR"
for ((i = -1; i < ${#befores[@]}; i++)); do
  NUQ_HOME="$scratch/home$i" "$fixture" own bench-me "$session"
done
# shellcheck source=bench/hook_input.sh
source "$root/bench/hook_input.sh"
hook_input "$session" PreToolUse >"$scratch/mine.json"
hook_input "$stranger" PreToolUse >"$scratch/none.json"
hook_input "$session" UserPromptSubmit >"$scratch/prompt.json"
hook_input "$session" Notification >"$scratch/idle.json"
hook_input "$stranger" SessionStart >"$scratch/start.json"

fewest() {  # INPUT HOME PROGRAM ARG... -> the fewest minor faults of the runs
  local in="$1" home="$2" best="" n i
  shift 2
  for ((i = 0; i < runs + 2; i++)); do
    (cd / && NUQ_HOME="$home" /usr/bin/time -f %R -o "$scratch/faults" "$@" <"$in" >/dev/null) ||
      { echo "$* failed" >&2; exit 1; }
    n="$(tail -n 1 "$scratch/faults")"
    ((i < 2)) && continue
    [[ -z "$best" || "$n" -lt "$best" ]] && best="$n"
  done
  echo "$best"
}

rows=("hook-check, perch|mine|hook-check" "hook-check, no perch|none|hook-check"
      "hook-prompt|prompt|hook-prompt" "hook-idle|idle|hook-idle"
      "plugin-session-start|start|plugin-session-start")
floor_true="$(fewest /dev/null "$scratch/home-1" "$true_bin")"
floor_noop="$(fewest /dev/null "$scratch/home-1" "$scratch/bin/noop")"
echo "minor page faults, fewest of $runs; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %6s' "hook" "kiv"
for ((i = 0; i < ${#befores[@]}; i++)); do printf ' %8s' "before$((i + 1))"; done
printf ' %10s %12s\n' "/bin/true" "static no-op"
for row in "${rows[@]}"; do
  IFS='|' read -r name in cmd <<<"$row"
  now="$(fewest "$scratch/$in.json" "$scratch/home-1" "$kiv" "$cmd")"
  printf '%-22s %6s' "$name" "$now"
  for ((i = 0; i < ${#befores[@]}; i++)); do
    then_="$(fewest "$scratch/$in.json" "$scratch/home$i" "${befores[$i]}" "$cmd")"
    printf ' %8s' "$then_"
  done
  printf ' %10s %12s\n' "$floor_true" "$floor_noop"
done
