#!/usr/bin/env bash
# Puts each fault of this folder (a patch of src/, never applied by the
# build) into a scratch copy of the committed source, one at a time, builds
# it and runs the kill-point roads the fault concerns (roads.txt) against
# it: the whole enumeration (label "killpoints") once, and the suite's
# sample (label "killpoint-sample") several times, each run with a seed of
# its own (drawn here, passed through KIV_TEST_SEED and written in the
# run's log, so that a run can be replayed). Prints one line a fault:
# whether the whole enumeration caught it (a road failed), in how many
# sample runs one did, and the points that caught it; a run that failed
# only by a road's timeout is counted apart ("timeouts"), not as a catch.
# Each road stops at its first failed point (KIV_KILL_POINTS_FAIL_FAST):
# whether it catches the fault is the question, and each failed point costs
# the road's bounded waits.
#
#   run_faults.sh [--samples N] [--no-full] [--jobs J] [--keep] [FAULT...]
#
# FAULT is a patch's name without ".patch" (all of them by default). The
# scratch copies go under $KIV_FAULTS_SCRATCH (by default build-faults in
# the work tree); each fault's build is removed once its runs are done
# (about 2.7 GB each) unless --keep, its logs are kept.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(git -C "$here" rev-parse --show-toplevel)"
samples=10
full=1
jobs=4
keep=0
faults=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --samples) samples="$2"; shift 2 ;;
    --no-full) full=0; shift ;;
    --jobs) jobs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) faults+=("$1"); shift ;;
  esac
done
if [[ ${#faults[@]} -eq 0 ]]; then
  for p in "$here"/*.patch; do faults+=("$(basename "$p" .patch)"); done
fi
# Beside build-tests by default, so that a compiler cache finds the same
# relative paths as the main build.
scratch="${KIV_FAULTS_SCRATCH:-$root/build-faults}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# A seed no earlier run of this fault used.
declare -A used_seeds=()
fresh_seed() {
  local seed
  while :; do
    seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
    [[ -z "${used_seeds[$seed]:-}" ]] && break
  done
  used_seeds[$seed]=1
  echo "$seed"
}

# What a run's log says caught the fault: the roads that failed, and the
# points named in their failures (a kill's or a power loss's replay).
caught_by() {
  local log="$1"
  {
    grep -o "replay: KIV_KILL_POINTS='[^']*'" "$log" | sed "s/replay: KIV_KILL_POINTS=//" |
      sort | uniq -c | sort -rn | head -3 | awk '{ $1 = ""; print "  point:" $0 }'
    grep -E '^[[:space:]]*[0-9]+ - .*\((Failed|Timeout|Exception|SEGFAULT|Subprocess)' "$log" |
      sed 's/^[[:space:]]*/  road: /'
  } || true
}

# Whether a failed run failed only by timeouts: none of its roads failed a
# check (a road that failed checks may still run out of time, each loss
# waiting its bound).
only_timeouts() {
  local log="$1"
  grep -qE '\((Failed|Exception|SEGFAULT|Subprocess)|: Failure$' "$log" && return 1
  grep -qE '\(Timeout\)' "$log"
}

# The faults here are kills' faults: the roads' failing-write instances
# are left out.
mode_out='_?FailingWrite$'
printf '%-50s %-10s %s\n' "fault" "full" "sample (caught/runs)"
for fault in "${faults[@]}"; do
  patch_file="$here/$fault.patch"
  roads="$(awk -v f="$fault" '$1 == f { print $2 }' "$here/roads.txt")"
  [[ -n "$roads" ]] || { echo "$fault: no roads in roads.txt" >&2; exit 2; }
  src="$scratch/$fault"
  rm -rf "$src"
  mkdir -p "$src"
  git -C "$root" archive HEAD | tar -x -C "$src"
  (cd "$src" && patch -p1 -s < "$patch_file")
  build="$src/build"
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_BUILD_TESTS=ON \
    "${launcher[@]}" > "$src/build.log" 2>&1
  if ! cmake --build "$build" -j "$jobs" --target kiv_killpoint_tests >> "$src/build.log" 2>&1; then
    printf '%-50s %s\n' "$fault" "does not build (see $src/build.log)"
    continue
  fi
  detail="$src/caught.txt"
  : > "$detail"
  caught=0
  timeouts=0
  for ((i = 1; i <= samples; ++i)); do
    seed="$(fresh_seed)"
    log="$src/sample-$i.log"
    echo "KIV_TEST_SEED=$seed" > "$log"
    start=$(date +%s)
    if ! (cd "$build" && KIV_TEST_SEED="$seed" KIV_KILL_POINTS_FAIL_FAST=1 ctest -L '^killpoint-sample$' -R "$roads" -E "$mode_out" \
            -j "$jobs" --output-on-failure >> "$log" 2>&1); then
      if only_timeouts "$log"; then
        timeouts=$((timeouts + 1))
        echo "sample $i (seed $seed): timeout only" >> "$detail"
      else
        caught=$((caught + 1))
        echo "sample $i (seed $seed): caught" >> "$detail"
      fi
      caught_by "$log" >> "$detail"
    else
      echo "sample $i (seed $seed): missed" >> "$detail"
    fi
    echo "  $(( $(date +%s) - start )) s" >> "$detail"
  done
  whole="-"
  if [[ $full -eq 1 ]]; then
    start=$(date +%s)
    if (cd "$build" && KIV_KILL_POINTS_FAIL_FAST=1 ctest -L '^killpoints$' -R "$roads" -E "$mode_out" -j "$jobs" --output-on-failure \
          > "$src/full.log" 2>&1); then
      whole="missed"
    elif only_timeouts "$src/full.log"; then
      whole="timeout"
    else
      whole="caught"
    fi
    echo "full: $whole in $(( $(date +%s) - start )) s" >> "$detail"
    caught_by "$src/full.log" >> "$detail"
  fi
  [[ $keep -eq 1 ]] || rm -rf "$build"
  sample="$caught/$samples"
  [[ $timeouts -eq 0 ]] || sample+=" ($timeouts timeouts)"
  printf '%-50s %-10s %s\n' "$fault" "$whole" "$sample"
done
