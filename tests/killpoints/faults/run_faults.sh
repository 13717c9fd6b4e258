#!/usr/bin/env bash
# Puts each fault of this folder (a patch of src/, never applied by the
# build) into a scratch copy of the committed source, one at a time, builds
# it and runs the kill-point roads the fault concerns (roads.txt) against
# it: the whole enumeration (label "killpoints") once, and the suite's
# sample (label "killpoint-sample") several times, each run with a fresh
# seed. Prints one line a fault: whether the whole enumeration caught it
# (a road failed) and in how many sample runs one did.
#
#   run_faults.sh [--samples N] [--no-full] [--jobs J] [FAULT...]
#
# FAULT is a patch's name without ".patch" (all of them by default). The
# scratch copies go under $KIV_FAULTS_SCRATCH (by
# default build-faults in the work tree) and are left there, with each
# run's log.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(git -C "$here" rev-parse --show-toplevel)"
samples=10
full=1
jobs=4
faults=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --samples) samples="$2"; shift 2 ;;
    --no-full) full=0; shift ;;
    --jobs) jobs="$2"; shift 2 ;;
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
  whole="-"
  if [[ $full -eq 1 ]]; then
    if (cd "$build" && ctest -L '^killpoints$' -R "$roads" -j "$jobs" > "$src/full.log" 2>&1); then
      whole="missed"
    else
      whole="caught"
    fi
  fi
  caught=0
  for ((i = 1; i <= samples; ++i)); do
    if ! (cd "$build" && ctest -L '^killpoint-sample$' -R "$roads" -j "$jobs" \
            > "$src/sample-$i.log" 2>&1); then
      caught=$((caught + 1))
    fi
  done
  printf '%-50s %-10s %s\n' "$fault" "$whole" "$caught/$samples"
done
