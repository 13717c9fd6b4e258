#!/usr/bin/env bash
# Whole-process cost of the session hooks Claude Code runs around a session's
# prompts: hook-idle (each idle notification), hook-prompt (each prompt),
# hook-subagent-start/-stop (each subagent) and version-remind, against a
# hello-world C++ program built with the same flags. Builds kiv and the
# fixture tool in Release under build-bench/, sets up a home in a temporary
# directory and times with hyperfine:
#   - hook-idle, live Self, psyche up:  the session's perch is a live Self
#                                       whose psyche's "ready" exists; the
#                                       .more-done sentinel is rewritten
#   - hook-idle, no perch:              the session holds no perch
#   - hook-prompt, no perch:            scan, walk up the process chain
#   - hook-check, idle perch:           the reference hook-prompt builds on
#   - hook-prompt, idle, current:       the session's perch, nothing pending,
#                                       the sentinel holds the running version
#                                       (what nearly every prompt costs)
#   - hook-prompt, version change:      the sentinel is set back before each
#                                       run; the notice is built over a
#                                       100-section CHANGELOG.md, spooled,
#                                       shown and marked delivered
#   - hook-subagent-start / -stop:      take the input, say nothing
#   - version-remind:                   rewrite the sentinel
# A second run times the session-start hooks, with kiv installed as the
# newest of six versions in a plugin cache (the trampoline lists them and
# finds nothing newer), settings.json already in step, and hyperfine started
# under a name holding "claude" so that it is the Claude process the hooks
# find above them (each run's --prepare writes the records naming it):
#   - plugin-session-start, startup, no perch: env file, trampoline, sync,
#                                       the picker offer and an empty resume
#   - ..., startup, own listener perch: no offer; the listener block
#   - ..., startup, own live perch:     no offer; agent-id list bumped, live
#                                       block (no stored psyche context, so
#                                       the download finds nothing; its cost
#                                       is bench/psyche_download_bench.sh's)
#   - ..., clear, live perch:           re-orientation line and the
#                                       FIRE_ECHO_COMMUNE_NOW message spooled
#                                       for the psyche (the record is set back
#                                       to the prior session before each run)
#   - session-resume, own listener perch
#   - ..., startup, 10 MB nested input: an input far over the cap, read to
#                                       its end and dropped (malformed)
# Each home holds the same 30 other perches; the environment file is emptied
# before each run. Then the steps of the hook are timed one by one in
# process (bench/session_start_steps.cpp), which names the costliest.
# The kivery also holds 30 perches of other sessions, 8 of them up. Each
# command reads a hook input of about 2 KB on standard input; the commands run
# through hyperfine's shell (for the redirection), whose own start-up
# hyperfine measures and subtracts. The machine's load is printed before and
# after.
#
#   bench/session_hooks_bench.sh [RUNS]     (default 1000 runs each)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
runs="${1:-1000}"

command -v hyperfine >/dev/null ||
  { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kiv bench_hook_fixture bench_session_start_steps -j 4 >/dev/null

# hello is built outside CMake so that it links libstdc++ alone, as the
# smallest C++ program does.
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
flags="$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt")"
"$cxx" $flags -std=c++20 -Wall -Wextra "$root/bench/hello.cpp" -o "$build/hello"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export NUQ_HOME="$work/home"
export CLAUDE_PLUGIN_ROOT="$work/plugin"
unset KIV_SESSION_ID KIV_ECHO_COMMUNE NUQ_OVERRIDE_PKG_VERSION

kiv="$build/kiv"
fixture="$build/bench/hook_fixture"
self_session=7c4e2a10-5b3d-4f6e-8a9b-0c1d2e3f4a5b
own_session=5d1e0c36-0c52-4a3e-9b8e-6f0e2b1c7a42
none_session=9f0a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b
"$fixture" crowd 30 8
"$fixture" own bench-me "$own_session"
# A live Self and its psyche's perch, as live start leaves them.
mkdir -p "$NUQ_HOME/kivery/bench-self" "$NUQ_HOME/kivery/bench-self-psyche"
printf '{"kiv_id":"bench-self","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":1,' \
  >"$NUQ_HOME/kivery/bench-self/info.json"
printf '"session_id":"%s","state":"live","parent_pid":1}' "$self_session" \
  >>"$NUQ_HOME/kivery/bench-self/info.json"
: >"$NUQ_HOME/kivery/bench-self/ready"
: >"$NUQ_HOME/kivery/bench-self-psyche/ready"

# A changelog of 100 sections (1.10.20, then 1.9.98 down to 1.9.0), each with
# a few bullets under user-facing and BTS headings.
mkdir -p "$CLAUDE_PLUGIN_ROOT"
{
  printf '# Changelog\n\n'
  for v in 1.10.20 $(seq -f '1.9.%g' 98 -1 0); do
    printf '## [%s] - 2026-05-16\n\n### Added\n- A new thing in %s that users will notice.\n' "$v" "$v"
    printf -- '- Another improvement with a longer line of explanation for %s.\n\n' "$v"
    printf '### Fixed\n- A bug that bit someone on a busy afternoon.\n\n### BTS\n- Refactors.\n\n'
  done
} >"$CLAUDE_PLUGIN_ROOT/CHANGELOG.md"

input() {  # a hook input for session $1, event $2
  local pad
  pad="$(head -c 1800 /dev/zero | tr '\0' 'x')"
  printf '{"session_id":"%s","transcript_path":"/home/u/.claude/projects/p/%s.jsonl",' "$1" "$1"
  printf '"cwd":"/home/u/p","permission_mode":"default","hook_event_name":"%s",' "$2"
  printf '"prompt":"%s"}' "$pad"
}
input "$self_session" Notification >"$work/idle-self.json"
input "$none_session" Notification >"$work/idle-none.json"
input "$none_session" UserPromptSubmit >"$work/prompt-none.json"
input "$own_session" UserPromptSubmit >"$work/prompt-own.json"
input "$own_session" SubagentStart >"$work/subagent.json"

# Sanity: the scenarios do what they claim.
sentinel="$NUQ_HOME/kivery/bench-self-psyche/.more-done"
"$kiv" hook-idle <"$work/idle-self.json"
[ -f "$sentinel" ] || { echo "hook-idle wrote no sentinel" >&2; exit 1; }
"$kiv" hook-idle <"$work/idle-none.json"
"$kiv" version-remind 1.10.20
[ -z "$("$kiv" hook-prompt <"$work/prompt-none.json")" ] || { echo "no-perch prompt printed" >&2; exit 1; }
[ -z "$("$kiv" hook-prompt <"$work/prompt-own.json")" ] || { echo "idle prompt printed" >&2; exit 1; }
"$kiv" version-remind 1.9.0
"$kiv" hook-prompt <"$work/prompt-own.json" | grep -q 'step_count&gt;99&lt;' ||
  { echo "version-change prompt did not show the notice" >&2; exit 1; }
"$kiv" version-remind 1.10.20

echo "compiler: $("$cxx" --version | head -1); flags: $flags -std=c++20"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
# --prepare is given once per command, in command order.
hyperfine --warmup 50 --runs "$runs" --export-json "$build/session_hooks_bench.json" \
  --prepare true --prepare true --prepare true --prepare true --prepare true --prepare true \
  --prepare "$kiv version-remind 1.9.0" \
  --prepare true --prepare true --prepare true \
  --command-name "hello-world" "$build/hello <$work/prompt-own.json" \
  --command-name "hook-idle, live Self, psyche up" "$kiv hook-idle <$work/idle-self.json" \
  --command-name "hook-idle, no perch" "$kiv hook-idle <$work/idle-none.json" \
  --command-name "hook-prompt, no perch" "$kiv hook-prompt <$work/prompt-none.json" \
  --command-name "hook-check, idle perch (reference)" "$kiv hook-check <$work/prompt-own.json" \
  --command-name "hook-prompt, idle perch, current sentinel" \
  "$kiv hook-prompt <$work/prompt-own.json" \
  --command-name "hook-prompt, version change, 100 sections" \
  "$kiv hook-prompt <$work/prompt-own.json" \
  --command-name "hook-subagent-start" "$kiv hook-subagent-start <$work/subagent.json" \
  --command-name "hook-subagent-stop" "$kiv hook-subagent-stop <$work/subagent.json" \
  --command-name "version-remind" "$kiv version-remind 1.10.20"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
# Medians resist the outliers of a busy machine better than means.
if command -v jq >/dev/null; then
  echo "median / min in ms:"
  jq -r '.results[] | [.command, (.median * 1000), (.min * 1000)]
         | "  \(.[0]): \(.[1] * 100 | round / 100) / \(.[2] * 100 | round / 100)"' \
    "$build/session_hooks_bench.json"
fi

# --- Session start ------------------------------------------------------------
ss="$work/session-start"
mkdir -p "$ss/project" "$ss/user/.claude"
cache="$ss/cache/nuq"
for v in 1.10.15 1.10.16 1.10.17 1.10.18 1.10.19; do
  mkdir -p "$cache/$v/hooks"
  printf '#!/bin/sh\necho %s\n' "$v" >"$cache/$v/kiv"
  printf '{"hooks":{}}' >"$cache/$v/hooks/hooks.json"
  chmod 0755 "$cache/$v" "$cache/$v/kiv" "$cache/$v/hooks"
done
mkdir -p "$cache/1.10.20/hooks"
cp "$kiv" "$cache/1.10.20/kiv"
printf '{"hooks":{}}' >"$cache/1.10.20/hooks/hooks.json"
ikiv="$cache/1.10.20/kiv"
printf '{\n  "permissions": {\n    "allow": []\n  },\n  "env": {\n    "KIV": "%s",\n    "LIVE": "%s live"\n  }\n}' \
  "$ikiv" "$ikiv" >"$ss/user/.claude/settings.json"
export HOME="$ss/user" CLAUDE_ENV_FILE="$ss/session.env"
unset USERPROFILE CLAUDE_CODE_TEAM_NAME KIV_HANDOFF_CHILD NUQ_TRAMPOLINE_GUARD KIV_SKIP_RESUME
: >"$CLAUDE_ENV_FILE"
for h in none listener live clear; do
  NUQ_HOME="$ss/home-$h" "$fixture" crowd 30 8
done
new_session=0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11
prior_session=5d1e0c36-0c52-4a3e-9b8e-6f0e2b1c7a42
printf '{"session_id":"%s","transcript_path":"/t.jsonl","cwd":"/p","hook_event_name":"SessionStart","source":"startup"}' \
  "$new_session" >"$ss/startup.json"
printf '{"session_id":"%s","transcript_path":"/t.jsonl","cwd":"/p","hook_event_name":"SessionStart","source":"clear"}' \
  "$new_session" >"$ss/clear.json"
half=$((5 * 1024 * 1024))
{
  printf '{"session_id":"%s","source":"startup","x":' "$new_session"
  head -c "$half" /dev/zero | tr '\0' '['
  head -c "$half" /dev/zero | tr '\0' ']'
  printf '}'
} >"$ss/nested.json"
# $PPID of a --prepare shell is hyperfine itself: the Claude process here.
own() {  # home, id, state, pid, session
  echo ": >$CLAUDE_ENV_FILE; NUQ_HOME=$ss/home-$1 $fixture perch $2 $3 $4 $5 \$PPID"
}
ln -sf "$(command -v hyperfine)" "$ss/claude-hyperfine"
cd "$ss/project"

# Sanity: each scenario prints what it claims.
check_host() {  # runs a hook under a shell named like Claude Code's process
  bash -c 'exec -a claude-check bash -c "$1"' _ "$1"
}
out="$(NUQ_HOME="$ss/home-none" "$ikiv" plugin-session-start <"$ss/startup.json")"
case "$out" in *nuq-live-auto-pick*) ;; *) echo "no offer at startup" >&2; exit 1 ;; esac
[ "$(grep -c '^export' "$CLAUDE_ENV_FILE")" = 3 ] || { echo "env file not written" >&2; exit 1; }
"$ikiv" plugin-session-start <"$ss/startup.json" 2>&1 >/dev/null | grep -q trampoline &&
  { echo "trampoline fired" >&2; exit 1; }
out="$(check_host "NUQ_HOME=$ss/home-clear $fixture perch bench-self live \$\$ $prior_session \$\$;
  NUQ_HOME=$ss/home-clear $ikiv plugin-session-start <$ss/clear.json; true")"
case "$out" in *driftmoor-reorientation*) ;; *) echo "clear not re-oriented" >&2; exit 1 ;; esac
[ -f "$ss/home-clear/kivery/bench-self-psyche/spool.db" ] ||
  { echo "no control message spooled" >&2; exit 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
"$ss/claude-hyperfine" --warmup 30 --runs "$runs" --export-json "$build/session_start_bench.json" \
  --prepare true \
  --prepare ": >$CLAUDE_ENV_FILE" \
  --prepare "$(own listener bench-me listener \$PPID $new_session)" \
  --prepare "$(own live bench-self live \$PPID $new_session)" \
  --prepare "$(own clear bench-self live \$PPID $prior_session)" \
  --prepare "$(own listener bench-me listener \$PPID $new_session)" \
  --prepare ": >$CLAUDE_ENV_FILE" \
  --command-name "hello-world" "$build/hello <$ss/startup.json" \
  --command-name "plugin-session-start, startup, no perch" \
  "NUQ_HOME=$ss/home-none $ikiv plugin-session-start <$ss/startup.json" \
  --command-name "plugin-session-start, startup, own listener perch" \
  "NUQ_HOME=$ss/home-listener $ikiv plugin-session-start <$ss/startup.json" \
  --command-name "plugin-session-start, startup, own live perch" \
  "NUQ_HOME=$ss/home-live $ikiv plugin-session-start <$ss/startup.json" \
  --command-name "plugin-session-start, clear, live perch" \
  "NUQ_HOME=$ss/home-clear $ikiv plugin-session-start <$ss/clear.json" \
  --command-name "session-resume, own listener perch" \
  "NUQ_HOME=$ss/home-listener $ikiv session-resume <$ss/startup.json" \
  --command-name "plugin-session-start, startup, 10 MB nested input" \
  "NUQ_HOME=$ss/home-none $ikiv plugin-session-start <$ss/nested.json"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
if command -v jq >/dev/null; then
  echo "median / min in ms:"
  jq -r '.results[] | [.command, (.median * 1000), (.min * 1000)]
         | "  \(.[0]): \(.[1] * 100 | round / 100) / \(.[2] * 100 | round / 100)"' \
    "$build/session_start_bench.json"
fi

# The steps one by one, from the same cache position.
steps="$ss/steps-cache/nuq"
for v in 1.10.15 1.10.16 1.10.17 1.10.18 1.10.19; do
  mkdir -p "$steps/$v" && cp -p "$cache/$v/kiv" "$steps/$v/kiv"
done
mkdir -p "$steps/1.10.20" && cp "$build/bench/session_start_steps" "$steps/1.10.20/kiv"
printf '{\n  "env": {\n    "KIV": "%s",\n    "LIVE": "%s live"\n  }\n}' \
  "$steps/1.10.20/kiv" "$steps/1.10.20/kiv" >"$ss/user/.claude/settings.json"
: >"$CLAUDE_ENV_FILE"
echo "steps of plugin-session-start, median of $runs in process:"
NUQ_HOME="$ss/home-steps" "$fixture" crowd 30 8
NUQ_HOME="$ss/home-steps" "$steps/1.10.20/kiv" "$runs" >/dev/null
