#!/usr/bin/env bash
# Cost of the agent picker, which the session-start hook builds at every
# fresh session start: `kiv live pick-spec` (and with `--resolve`) in a
# project whose agent-id list names 50 agents, with 200 perches in the
# kivery (the 50 agents' own, every second one up, and 150 of others), timed
# whole-process with hyperfine against `kiv --version` (kiv's own start-up)
# in the same run. The in-process times of the picker alone come first
# (bench/pick_spec.cpp). Builds kiv in Release under build-bench/.
#
#   bench/pick_spec_bench.sh [RUNS] [IDS] [PERCHES]   (defaults 1000 50 200)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
runs="${1:-1000}"
ids="${2:-50}"
perches="${3:-200}"

command -v hyperfine >/dev/null ||
  { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kiv bench_pick_spec -j 4 >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export NUQ_HOME="$work/home"
project="$work/project"
kiv="$build/kiv"
tool="$build/bench/pick_spec"
"$tool" setup "$project" "$ids" "$perches"

# Sanity: the scenario gives the kind it claims.
cd "$project"
"$kiv" live pick-spec | grep -q '"kind":"pick"' || { echo "no pick spec" >&2; exit 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$tool" time "$project" 2000
hyperfine -N --warmup 50 --runs "$runs" --export-json "$build/pick_spec_bench.json" \
  --command-name "kiv --version" "$kiv --version" \
  --command-name "live pick-spec" "$kiv live pick-spec" \
  --command-name "live pick-spec --resolve" "$kiv live pick-spec --resolve agent-3"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
if command -v jq >/dev/null; then
  echo "median / min in ms:"
  jq -r '.results[] | [.command, (.median * 1000), (.min * 1000)]
         | "  \(.[0]): \(.[1] * 100 | round / 100) / \(.[2] * 100 | round / 100)"' \
    "$build/pick_spec_bench.json"
fi
