#!/usr/bin/env bash
# Cost of `kiv doctor` on a tracked store with AGENTS clean agent worktrees
# (default 50), against a shell loop that runs the same git commands the
# doctor runs: `--version`, the seed's worktree list, per worktree a status
# without optional locks and a commit count, and the dry-run prune. Both
# with hyperfine in the same run. Builds kiv and the store's setup tool in
# Release under build-bench/.
#
#   bench/doctor_bench.sh [RUNS]   (default 20; AGENTS=50 in the environment)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
runs="${1:-20}"
agents="${AGENTS:-50}"

command -v hyperfine >/dev/null ||
  { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kiv bench_session_log -j 3 >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export NUQ_HOME="$work/home"
kiv="$build/kiv"
cd "$work"
"$build/bench/session_log" setup-agents "$agents"
seed="$NUQ_HOME/psyches/tracked/seed"

# The same git commands, one after the other, as plain git runs them.
cat >"$work/loop.sh" <<'EOF'
seed="$1"
git --version >/dev/null
git -C "$seed" worktree list --porcelain |
  sed -n 's/^worktree //p' | tail -n +2 | while read -r wt; do
    if [ -z "$(git --no-optional-locks -C "$wt" status --porcelain)" ]; then
      git -C "$wt" rev-list --count HEAD >/dev/null
    fi
  done
git -C "$seed" worktree prune --dry-run --verbose 2>/dev/null
EOF

# Sanity: every agent clean, nothing failing.
test "$("$kiv" doctor | grep -c '→ clean$')" -eq "$agents" ||
  { echo "unexpected doctor report" >&2; "$kiv" doctor >&2; exit 1; }

echo "agents: $agents"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine -N --warmup 2 --runs "$runs" --export-json "$build/doctor_bench.json" \
  --command-name "shell loop, same git commands" "sh $work/loop.sh $seed" \
  --command-name "kiv doctor" "$kiv doctor"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
if command -v jq >/dev/null; then
  echo "median / min in ms:"
  jq -r '.results[] | [.command, (.median * 1000), (.min * 1000)]
         | "  \(.[0]): \(.[1] * 100 | round / 100) / \(.[2] * 100 | round / 100)"' \
    "$build/doctor_bench.json"
fi
