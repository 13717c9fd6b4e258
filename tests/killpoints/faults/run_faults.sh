#!/usr/bin/env bash
# Puts each fault of this folder (a patch of src/, never applied by the
# build) into a scratch copy of the committed source, one at a time, builds
# it and runs the kill-point roads the fault concerns (roads.txt) against
# it, in both of their modes (a kill and a failing write): the whole
# enumeration (label "killpoints") once, and the suite's sample (labels
# "killpoint-sample" and "failing-writes") several times, each run with a
# seed of its own (drawn here, passed through KIV_TEST_SEED and written in
# the run's log, so that a run can be replayed). Prints one line a fault:
# whether the whole enumeration caught it (a road failed) and in which
# mode, in how many sample runs each mode did, and the points that caught
# it; a run that failed only by a road's timeout is counted apart
# ("timeouts"), not as a catch. Each road stops at its first failed point
# (KIV_KILL_POINTS_FAIL_FAST): whether it catches the fault is the
# question, and each failed point costs the road's bounded waits.
#
#   run_faults.sh [--samples N] [--no-full] [--jobs J] [--keep] [--fresh] [FAULT...]
#
# FAULT is a patch's name without ".patch" (all of them by default). One
# scratch tree serves every fault: the committed source, built once; each
# fault is patched in, the tree rebuilt (only what the patch touched and
# what links it), its runs made, and the patch taken out again, so that a
# fault costs a few files' build rather than a cold one. The tree stays
# under $KIV_FAULTS_SCRATCH (by default build-faults in the work tree) for
# the next run of the script, unless it no longer holds the committed
# source (or --fresh), when it is made anew; --keep keeps each fault's
# build as it was after its runs (a tree of its own, about 2.7 GB). Each
# fault's logs are kept in a folder of its own.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(git -C "$here" rev-parse --show-toplevel)"
samples=10
full=1
jobs=4
keep=0
fresh=0
faults=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --samples) samples="$2"; shift 2 ;;
    --no-full) full=0; shift ;;
    --jobs) jobs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --fresh) fresh=1; shift ;;
    *) faults+=("$1"); shift ;;
  esac
done
if [[ ${#faults[@]} -eq 0 ]]; then
  for p in "$here"/*.patch; do faults+=("$(basename "$p" .patch)"); done
fi
# Beside build-tests by default, so that a compiler cache finds the same
# relative paths as the main build.
scratch="${KIV_FAULTS_SCRATCH:-$root/build-faults}"
src="$scratch/tree"
build="$src/build"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# The scratch tree holds the committed source it was made of (its commit
# in .commit), or is made anew from it.
head_commit="$(git -C "$root" rev-parse HEAD)"
if [[ $fresh -eq 1 || "$(cat "$src/.commit" 2>/dev/null)" != "$head_commit" ]]; then
  rm -rf "$src"
  mkdir -p "$src"
  git -C "$root" archive HEAD | tar -x -C "$src"
  echo "$head_commit" > "$src/.commit"
fi
# A patch left in by a run that was stopped is taken out first, and the
# one in at any exit.
applied=""
take_out() {
  [[ -n "$applied" ]] || return 0
  (cd "$src" && patch -p1 -R -s < "$applied") || echo "could not take $applied out of $src" >&2
  applied=""
}
trap take_out EXIT
if [[ -f "$src/.applied" ]]; then
  applied="$(cat "$src/.applied")"
  take_out
  rm -f "$src/.applied"
fi
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_BUILD_TESTS=ON \
  "${launcher[@]}" > "$scratch/configure.log" 2>&1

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

# The roads of a run's log that failed (ctest's summary lines).
failed_roads() {
  grep -E '^[[:space:]]*[0-9]+ - .*\((Failed|Timeout|Exception|SEGFAULT|Subprocess)' "$1" || true
}

# What a run's log says caught the fault: the roads that failed, and the
# points named in their failures (a kill's, a power loss's or a failing
# write's replay).
caught_by() {
  local log="$1"
  {
    grep -o "replay: KIV_KILL_POINTS='[^']*'" "$log" | sed "s/replay: KIV_KILL_POINTS=//" |
      sort | uniq -c | sort -rn | head -3 | awk '{ $1 = ""; print "  point:" $0 }'
    failed_roads "$log" | sed 's/^[[:space:]]*/  road: /'
  } || true
}

# The modes whose roads failed a check in a run's log ("kill", "write"; a
# road that only ran out of time counts for neither).
modes_that_caught() {
  local lines
  lines="$(failed_roads "$1" | grep -v '(Timeout)' || true)"
  [[ -n "$lines" ]] || return 0
  grep -qE '[/_]FailingWrite ' <<< "$lines" && echo write
  grep -vqE '[/_]FailingWrite ' <<< "$lines" && echo kill
  return 0
}

printf '%-50s %-12s %-10s %s\n' "fault" "full" "kill" "write (sample runs that caught it/runs)"
for fault in "${faults[@]}"; do
  patch_file="$here/$fault.patch"
  roads="$(awk -v f="$fault" '$1 == f { print $2 }' "$here/roads.txt")"
  [[ -n "$roads" ]] || { echo "$fault: no roads in roads.txt" >&2; exit 2; }
  logs="$scratch/$fault"
  rm -rf "$logs"
  mkdir -p "$logs"
  if ! (cd "$src" && patch -p1 -s --dry-run < "$patch_file" > "$logs/patch.log" 2>&1); then
    printf '%-50s %s\n' "$fault" "does not apply (see $logs/patch.log)"
    continue
  fi
  (cd "$src" && patch -p1 -s < "$patch_file")
  applied="$patch_file"
  echo "$patch_file" > "$src/.applied"
  if ! cmake --build "$build" -j "$jobs" --target kiv_killpoint_tests > "$logs/build.log" 2>&1; then
    printf '%-50s %s\n' "$fault" "does not build (see $logs/build.log)"
    take_out
    rm -f "$src/.applied"
    continue
  fi
  detail="$logs/caught.txt"
  : > "$detail"
  kill_caught=0
  write_caught=0
  timeouts=0
  for ((i = 1; i <= samples; ++i)); do
    seed="$(fresh_seed)"
    log="$logs/sample-$i.log"
    echo "KIV_TEST_SEED=$seed" > "$log"
    start=$(date +%s)
    if ! (cd "$build" && KIV_TEST_SEED="$seed" KIV_KILL_POINTS_FAIL_FAST=1 \
            ctest -L '^(killpoint-sample|failing-writes)$' -R "$roads" \
            -j "$jobs" --output-on-failure >> "$log" 2>&1); then
      modes="$(modes_that_caught "$log" | tr '\n' ' ')"
      if [[ -z "$modes" ]]; then
        timeouts=$((timeouts + 1))
        echo "sample $i (seed $seed): timeout only" >> "$detail"
      else
        [[ "$modes" == *kill* ]] && kill_caught=$((kill_caught + 1))
        [[ "$modes" == *write* ]] && write_caught=$((write_caught + 1))
        echo "sample $i (seed $seed): caught by ${modes% }" >> "$detail"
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
    if (cd "$build" && KIV_KILL_POINTS_FAIL_FAST=1 ctest -L '^killpoints$' -R "$roads" -j "$jobs" \
          --output-on-failure > "$logs/full.log" 2>&1); then
      whole="missed"
    else
      modes="$(modes_that_caught "$logs/full.log" | tr '\n' '+')"
      whole="${modes%+}"
      [[ -n "$whole" ]] || whole="timeout"
    fi
    echo "full: $whole in $(( $(date +%s) - start )) s" >> "$detail"
    caught_by "$logs/full.log" >> "$detail"
  fi
  if [[ $keep -eq 1 ]]; then
    cp -a "$src" "$logs/tree"
  fi
  take_out
  rm -f "$src/.applied"
  sample_kill="$kill_caught/$samples"
  sample_write="$write_caught/$samples"
  [[ $timeouts -eq 0 ]] || sample_write+=" ($timeouts timeouts)"
  printf '%-50s %-12s %-10s %s\n' "$fault" "$whole" "$sample_kill" "$sample_write"
done
