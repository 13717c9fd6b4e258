#!/usr/bin/env bash
# Runs every fuzz target (or those named) for a bounded time, at most JOBS at
# once, each from its seeds in fuzz/corpus/<target>/ plus the inputs earlier
# runs kept in fuzz/build/corpus/<target>/. Crash inputs land in
# fuzz/build/artifacts/<target>/; logs in fuzz/build/logs/<target>.log.
#
#   fuzz/run.sh                    # every target, 60 s each, 3 at a time
#   SECONDS_EACH=120 JOBS=2 fuzz/run.sh frame event
#
# Build first with fuzz/build.sh. Exit status 1 when any target failed.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
out="$here/build"
secs="${SECONDS_EACH:-60}"
jobs="${JOBS:-3}"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for f in "$here"/*_fuzz.cpp; do targets+=("$(basename "$f" _fuzz.cpp)"); done
fi

# The agent-id target writes files on every run: keep them in memory.
shm_tmp="$(mktemp -d -p /dev/shm kiv_fuzz.XXXXXX 2>/dev/null || mktemp -d)"
trap 'rm -rf "$shm_tmp"' EXIT

run_one() {
  local t="$1" bin="$out/${1}_fuzz"
  if [[ ! -x "$bin" ]]; then
    echo "$t: not built (fuzz/build.sh $t)"
    return 1
  fi
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t" "$out/logs"
  # -close_fd_mask=2 hides the code's own stderr chatter (a malformed file
  # warning per run); libFuzzer and sanitizer reports still reach the log.
  TMPDIR="$shm_tmp" "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" \
    "$out/corpus/$t" "$here/corpus/$t" >"$out/logs/$t.log" 2>&1
  local rc=$?
  local runs
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$t.log" | grep -o '[0-9]*$')"
  if [[ $rc -eq 0 ]]; then
    echo "$t: ok, ${runs:-?} executions in ${secs}s"
  else
    echo "$t: FAILED (exit $rc), see $out/logs/$t.log and $out/artifacts/$t/"
  fi
  return $rc
}

summary="$shm_tmp/summary"
: >"$summary"
for t in "${targets[@]}"; do
  run_one "$t" | tee -a "$summary" &
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n; done
done
wait
! grep -q -e FAILED -e 'not built' "$summary"
