#!/usr/bin/env bash
# Cost of `kiv live psyche-download`, which runs at every re-attached
# session start: in a git repository, an agent with memformat.xml and a
# saved context of the same project, branch, head and machine (no drift
# directive), no drops. In-process medians first, with the git
# questions shown apart (bench/psyche_download.cpp); then the whole process
# with hyperfine, against `kiv --version` (kiv's own start-up) in the same
# run. Builds kiv in Release under build-bench/.
#
#   bench/psyche_download_bench.sh [RUNS]   (default 300)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
runs="${1:-300}"

command -v hyperfine >/dev/null ||
  { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kiv bench_psyche_download -j 4 >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export NUQ_HOME="$work/home"
export COMPUTERNAME="bench-host"
repo="$work/project"
kiv="$build/kiv"
tool="$build/bench/psyche_download"
mkdir -p "$repo"
git -C "$repo" init -q -b main
git -C "$repo" -c user.name=b -c user.email=b@b.invalid commit -q --allow-empty -m "bench: first"
"$tool" setup "$repo" bench-agent

cd "$repo"
# Sanity: a payload without the drift directive.
"$kiv" live psyche-download bench-agent | grep -q '<current ' || { echo "no payload" >&2; exit 1; }
if "$kiv" live psyche-download bench-agent | grep -q 'ATTENTION SELF'; then
  echo "drift in the scenario" >&2; exit 1
fi

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$tool" time "$repo" bench-agent 200
hyperfine -N --warmup 20 --runs "$runs" --export-json "$build/psyche_download_bench.json" \
  --command-name "kiv --version" "$kiv --version" \
  --command-name "live psyche-download" "$kiv live psyche-download bench-agent"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
if command -v jq >/dev/null; then
  echo "median / min in ms:"
  jq -r '.results[] | [.command, (.median * 1000), (.min * 1000)]
         | "  \(.[0]): \(.[1] * 100 | round / 100) / \(.[2] * 100 | round / 100)"' \
    "$build/psyche_download_bench.json"
fi
