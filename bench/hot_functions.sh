#!/usr/bin/env bash
# Writes cmake/kiv_hot.ld, the link-time order that puts the code kiv's hooks
# run next to each other at the start of the executable.
#
# A hook lives for a couple of milliseconds, and most of that is the kernel
# mapping in the pages of code it touches; spread over a 6 MB image that is
# one page fault per function or two. The script places every function the
# commands below execute (kiv's own, and the C++ library's, which is built
# with a section per function too) in one output section before the rest of
# the code, with the archive members of the C library, libm and libgcc that
# define the C functions they run, and the start-up files' entry point. A
# name that no longer exists matches nothing, so an old list only costs
# speed; run this again after changes to the hooks' roads:
#   - hook-check, with the session's perch and with none; hook-prompt;
#     hook-idle; plugin-session-start without a perch and with the session's
#     own live perch; `kiv send` to a listening perch; `kiv --version`.
# The functions are found by stepping each command under bench/step_trace on
# this machine's CPU: the C library picks its string functions' variants by
# CPU, so the list holds the ones this CPU runs (the bench's machine).
#
#   bench/hot_functions.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
# The tracer names code by the addresses of the executable's symbols: the
# plain static link, which is loaded where it was linked.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_BENCH=ON -DKIV_LINK=static >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target kiv bench_hook_fixture bench_step_trace \
  bench_psyche_download >/dev/null

scratch="$(mktemp -d)"
poll_pid=""
cleanup() {
  if [[ -n "$poll_pid" ]]; then
    kill -TERM "$poll_pid" 2>/dev/null || true
    wait "$poll_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
export NUQ_HOME="$scratch/home" HOME="$scratch/user" CLAUDE_CONFIG_DIR="$scratch/claude"
export CLAUDE_ENV_FILE=/dev/null
unset KIV_SESSION_ID CLAUDE_PLUGIN_ROOT KIV_HANDOFF_CHILD NUQ_TRAMPOLINE_GUARD KIV_SKIP_RESUME
mkdir -p "$HOME" "$CLAUDE_CONFIG_DIR"
kiv="$build/kiv"
session=5d1e0c36-0c52-4a3e-9b8e-6f0e2b1c7a42
stranger=9f0a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b
"$build/bench/hook_fixture" own bench-me "$session"
"$kiv" poll bench-listen >/dev/null 2>&1 &
poll_pid=$!
input() {  # SESSION EVENT
  printf '{"session_id":"%s","cwd":"/home/u/p","hook_event_name":"%s","source":"startup"}' "$1" "$2"
}
input "$session" PreToolUse >"$scratch/mine.json"
input "$stranger" PreToolUse >"$scratch/none.json"
input "$session" UserPromptSubmit >"$scratch/prompt.json"
input "$session" Notification >"$scratch/idle.json"
input "$stranger" SessionStart >"$scratch/start.json"
for _ in $(seq 100); do
  "$kiv" send bench-listen hot </dev/null 2>/dev/null && break
  sleep 0.1
done
# A kivery whose directory changed in the last two seconds keeps no "no
# perch" answer: once the lookups' cache directory is made, the kivery is
# dated back, as one in use is, so the hook without a perch answers from
# its kept entry as it does there.
"$kiv" hook-check <"$scratch/mine.json" >/dev/null 2>&1 || true
touch -d '1 minute ago' "$NUQ_HOME/kivery"

# The session's own live perch, as bench/report.sh times it.
# shellcheck source=bench/live_scene.sh
source "$root/bench/live_scene.sh"
home_live="$scratch/home-live"
project="$(live_scene "$scratch" "$build" "$home_live")" ||
  { echo "could not set up the live perch's scene" >&2; exit 1; }

# The commands run under a process named as Claude Code is, so that they
# take the roads they take under it (and the poll above is not the perch of
# the same Claude process): a shell, which then becomes the tracer.
cp "$(command -v bash)" "$scratch/claude-sh"
cp "$build/bench/step_trace" "$scratch/claude-step"
nm -n -S --defined-only "$kiv" >"$scratch/symbols"
# SETUP, when set, runs in the shell before each run of a command; EXPECT,
# when set, must be in the traced run's output, which shows the command took
# its road under the tracer too.
export SETUP="" EXPECT=""
run() {  # INPUT ARGS...: each command twice, the second (with warm caches) traced
  local in="$1" n
  shift
  n=$(ls "$scratch" | grep -c '^trace' || true)
  "$scratch/claude-sh" -c 'eval "$SETUP" || exit 1
    "${@:3}" <"$0" >/dev/null 2>&1 || exit 1
    eval "$SETUP" || exit 1
    exec "$1/claude-step" "$1/symbols" "$2" -- "${@:3}" <"$0" >"$2.out" 2>/dev/null' \
    "$in" "$scratch" "$scratch/trace.$n" "$kiv" "$@" ||
    { echo "$* failed (or its trace did)" >&2; exit 1; }
  [[ -s "$scratch/trace.$n" ]] || { echo "no trace of $*" >&2; exit 1; }
  [[ -z "$EXPECT" ]] || grep -qF -- "$EXPECT" "$scratch/trace.$n.out" ||
    { echo "$* did not print $EXPECT under the tracer" >&2; exit 1; }
  rm -f "$scratch/trace.$n.out"
}
run "$scratch/mine.json" hook-check
run "$scratch/none.json" hook-check
run "$scratch/prompt.json" hook-prompt
run "$scratch/idle.json" hook-idle
run "$scratch/start.json" plugin-session-start
run /dev/null send bench-listen hot
run /dev/null --version
# The live perch's record names the shell, which the tracer becomes, as the
# session's Claude process.
printf -v setup 'cd %q && NUQ_HOME=%q %q perch bench-self live BUSY %q "$$"' \
  "$project" "$home_live" "$build/bench/hook_fixture" "$session"
SETUP="$setup" EXPECT='psyche-context id=' NUQ_HOME="$home_live" \
  run "$scratch/start.json" plugin-session-start

# Every name, the commonest first: the code that all the roads run comes
# first, so that the commonest hooks map in the fewest pages.
cat "$scratch"/trace.* | LC_ALL=C sort | uniq -c | LC_ALL=C sort -s -k1,1nr | awk '{ print $2 }' \
  >"$scratch/names"
# The C functions sit one or a few to an archive member, in sections all
# called .text or .text.<variant>: those go by member.
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
# libm.a is a linker script naming the versioned archive beside it.
libm_dir="$(dirname "$("$cxx" -print-file-name=libm.a)")"
archives=("$("$cxx" -print-file-name=libc.a)" "$libm_dir"/libm-*.a
          "$("$cxx" -print-file-name=libgcc.a)" "$("$cxx" -print-file-name=libgcc_eh.a)")
for archive in "${archives[@]}"; do
  [[ -f "$archive" ]] || { echo "no archive $archive: its functions stay where they are" >&2; continue; }
  nm -A --defined-only "$archive" 2>/dev/null |
    awk -v lib="$(basename "$archive")" \
      '$(NF - 1) ~ /^[TtWiI]$/ { split($1, p, ":"); print $NF, lib ":" p[2] }'
done >"$scratch/members"

out="$root/cmake/kiv_hot.ld"
{
  echo "/* Generated by bench/hot_functions.sh: the code kiv's hooks run, placed"
  echo "   together before the rest (see that script). */"
  echo "SECTIONS {"
  echo "  .text.kiv_hot : {"
  awk '
    NR == FNR { member[$1] = member[$1] " " $2; next }
    # The tracer names every alias of an address, so both variants of a
    # constructor or destructor (C1/C2, D1/D2) are here, whichever names
    # the section.
    /^_Z/ { print "    *(.text." $0 ")"; next }
    # GCC puts the static initialiser of a file in .text.startup.<name>, and
    # main in the .text.startup of its own file.
    /^_GLOBAL__sub_I_/ { print "    *(.text.startup." $0 ")"; next }
    $0 == "main" { print "    *main.cpp.o(.text.startup)"; next }
    $0 == "_start" { print "    *crt1.o(.text)"; next }
    {
      print "    *(.text." $0 ")"
      n = split(member[$0], m, " ")
      for (i = 1; i <= n; i++) print "    *" m[i] "(.text .text.*)"
    }
  ' "$scratch/members" "$scratch/names" | awk '!seen[$0]++'
  echo "  }"
  echo "} INSERT BEFORE .text;"
} >"$scratch/kiv_hot.ld"

# Only the names that match code stay (a constructor's second variant is
# often an alias with no section of its own): link once with the whole list,
# then keep the statements the link map shows matched.
cp "$scratch/kiv_hot.ld" "$out"
cmake --build "$build" -j "${JOBS:-4}" --target kiv >/dev/null
awk '
  !inside { if ($0 ~ /^\.text\.kiv_hot/) inside = 1; next }
  /^[^ ]/ { exit }
  { line = $0; sub(/^ +/, "", line) }
  line ~ /^\*/ && line !~ /^\*fill\*/ && index(line, "(") {
    if (statement != "" && matched) print statement
    statement = line; matched = 0; next
  }
  line ~ /^(\.|0x)/ { matched = 1 }
  END { if (statement != "" && matched) print statement }
' "$build/kiv.map" >"$scratch/matched"
{
  sed -n '1,4p' "$scratch/kiv_hot.ld"
  grep -F -x -f <(sed 's/^/    /' "$scratch/matched") "$scratch/kiv_hot.ld"
  echo "  }"
  echo "} INSERT BEFORE .text;"
} >"$out"
cmake --build "$build" -j "${JOBS:-4}" --target kiv >/dev/null
echo "wrote $out ($(grep -c '\*' "$out") names; $(($(grep -c '^    \*' "$scratch/kiv_hot.ld") - $(grep -c '^    \*' "$out"))) that match nothing left out)" >&2
