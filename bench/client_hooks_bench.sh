#!/usr/bin/env bash
# What kiv's hooks cost inside the real Claude Code, the figure its users
# feel: the duration of each hook as the client's debug log reports it
# ("Hooks: <event>... finished with status 0 (N ms)"), with kiv's plugin and
# with the same plugin whose every hook is /bin/true, registered in the same
# place (the plugin's hooks/hooks.json). Each session is a later one of its
# home (a session ran there before) and takes one prompt, which the Messages
# API double answers with one Bash call of `true`, then with "ok": it runs
# SessionStart (plugin-session-start), UserPromptSubmit (hook-prompt) and
# PreToolUse (hook-check) once each. Each round runs one session of every
# plugin in turn, so that a change of the machine's load meets all alike;
# the figures are medians over the rounds.
#
#   bench/client_hooks_bench.sh [RUNS]     (default 10 rounds)
# BEFORE=<another kiv> adds a plugin of that build (an older release).
# CLAUDE=<path to claude> picks the client; by default it is installed into
# build-bench/claude-code by scripts/install-claude-code.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
runs="${1:-10}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kiv bench_api_double -j "${JOBS:-4}" >/dev/null
if [ -z "${CLAUDE:-}" ]; then
  "$root/scripts/install-claude-code.sh" "$build/claude-code" >&2
  CLAUDE="$build/claude-code/node_modules/.bin/claude"
fi
[ -x "$CLAUDE" ] || { echo "no client at $CLAUDE" >&2; exit 1; }

kiv="$build/kiv"
source "$root/bench/api_double_scene.sh"
api_double_scene "$build" bash

# The plugins: kiv's as install-plugin.sh lays it out, the same with every
# hook command /bin/true, and an older build's.
version="$("$kiv" --version)"
version="${version#kiv }"
variants=(kiv true)
"$root/scripts/install-plugin.sh" --exe "$kiv" "$work/market-kiv" >/dev/null
cp -a "$work/market-kiv" "$work/market-true"
python3 - "$work/market-true/$version/hooks/hooks.json" <<'EOF'
import json, sys
path = sys.argv[1]
doc = json.load(open(path))
for groups in doc["hooks"].values():
    for group in groups:
        for hook in group["hooks"]:
            hook["command"] = "/bin/true"
json.dump(doc, open(path, "w"), indent=2)
EOF
if [ -n "${BEFORE:-}" ]; then
  variants+=(before)
  "$root/scripts/install-plugin.sh" --exe "$BEFORE" "$work/market-before" >/dev/null
fi

client() {  # variant, args...: the client in the variant's home and project
  local v="$1" d="$work/$1"
  shift
  (cd "$d/project" && env -i PATH=/usr/local/bin:/usr/bin:/bin "HOME=$d/user" \
    "CLAUDE_CONFIG_DIR=$d/claude" "NUQ_HOME=$d/nuq" "TMPDIR=$d/tmp" SHELL=/bin/bash \
    LANG=C.UTF-8 "ANTHROPIC_BASE_URL=$base_url" ANTHROPIC_API_KEY=bench-key \
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 CLAUDE_CODE_MAX_RETRIES=0 \
    "$CLAUDE" "$@")
}

events=(SessionStart UserPromptSubmit PreToolUse)
session() {  # variant: one timed session; prints one duration in ms per event
  local v="$1" log="$work/$1/debug.log"
  rm -f "$log"
  client "$v" -p hi --allowedTools Bash --debug-file "$log" >/dev/null ||
    { echo "$v: the session failed" >&2; cp "$log" "$build/client_hooks_bench.failed.log"; exit 1; }
  local e line out=""
  for e in "${events[@]}"; do
    line="$(grep -E "Hooks: $e[^ ]* \[.*\].* finished with status" "$log" || true)"
    if [ "$(printf '%s\n' "$line" | grep -c .)" != 1 ] || [[ "$line" != *"status 0 ("* ]]; then
      echo "$v: not one successful $e hook in the debug log: $line" >&2
      cp "$log" "$build/client_hooks_bench.failed.log"
      exit 1
    fi
    out+="$(echo "$line" | sed -E 's/.*\(([0-9]+)ms\)$/\1/') "
  done
  echo "$out"
}

for v in "${variants[@]}"; do
  d="$work/$v"
  mkdir -p "$d/user" "$d/claude" "$d/tmp" "$d/project"
  git -C "$d/project" init -q -b main
  git -C "$d/project" -c user.name=b -c user.email=b@b.invalid commit -q --allow-empty -m first
  client "$v" plugin marketplace add "$work/market-$v" >/dev/null
  client "$v" plugin install nuq@vantor >/dev/null
  # One session already ran in this home; the second warms the caches.
  client "$v" -p hi --allowedTools Bash >/dev/null
  session "$v" >/dev/null
done

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 0; i < runs; i++)); do
  order=("${variants[@]}")
  # The order turns every round, so that no plugin always follows the same.
  for ((r = 0; r < i % ${#variants[@]}; r++)); do order=("${order[@]:1}" "${order[0]}"); done
  for v in "${order[@]}"; do session "$v" >>"$work/$v.times"; done
  printf '.' >&2
done
echo >&2

median() {  # column
  awk -v c="$1" '{ print $c }' | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo "inside Claude Code $("$CLAUDE" --version | head -1): each hook as its debug log times it,"
echo "medians of $runs sessions per plugin, in turn; load $load_before before," \
  "$(cut -d' ' -f1-3 /proc/loadavg) after"
header="$(printf '  %-18s %10s' event /bin/true)"
for v in "${variants[@]}"; do [ "$v" = true ] || header+="$(printf ' %9s %7s' "$v" ratio)"; done
echo "$header"
for i in "${!events[@]}"; do
  t="$(median $((i + 1)) <"$work/true.times")"
  row="$(printf '  %-18s %7s ms' "${events[$i]}" "$t")"
  for v in "${variants[@]}"; do
    [ "$v" = true ] && continue
    k="$(median $((i + 1)) <"$work/$v.times")"
    row+="$(printf ' %6s ms %6.2fx' "$k" "$(awk -v k="$k" -v t="$t" 'BEGIN { print (t > 0 ? k / t : 0) }')")"
  done
  echo "$row"
done
