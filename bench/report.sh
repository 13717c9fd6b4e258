#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/), runs every one of them with
# modest run counts and prints one table of every figure: metric, value, and
# the floor or reference it should be read against. The scripts' own full
# output is kept in build-bench/report/*.log.
#
#   bench/report.sh                       # quick: a few minutes
#   STARTUP_RUNS=2000 SEND_RUNS=1000 LATENCY_MESSAGES=500 SENDERS=16 \
#   MESSAGES=2000 HOOK_RUNS=1000 SPOOL_ROWS=100000 SPOOL_ITERATIONS=300 \
#     bench/report.sh                     # the scripts' own defaults
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
logs="$build/report"

startup_runs="${STARTUP_RUNS:-300}"
send_runs="${SEND_RUNS:-200}"
latency_messages="${LATENCY_MESSAGES:-100}"
senders="${SENDERS:-8}"
messages="${MESSAGES:-500}"
hook_runs="${HOOK_RUNS:-200}"
spool_rows="${SPOOL_ROWS:-100000}"
spool_iterations="${SPOOL_ITERATIONS:-100}"

command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 4 >/dev/null
mkdir -p "$logs"

step() {  # name, command...: runs it into the log, saying so
  local name="$1"
  shift
  echo "running $name ..." >&2
  if ! "$@" >"$logs/$name.log" 2>&1; then
    echo "$name failed; its output:" >&2
    cat "$logs/$name.log" >&2
    exit 1
  fi
}
step cli_startup "$root/bench/cli_startup.sh" "$startup_runs"
step send_bench "$root/bench/send_bench.sh" "$send_runs" "$latency_messages" "$senders" "$messages"
step hook_check_bench "$root/bench/hook_check_bench.sh" "$hook_runs"
step session_hooks_bench "$root/bench/session_hooks_bench.sh" "$hook_runs"
step spool_drain "$build/bench/spool_drain" "$spool_rows" "$spool_iterations"
step peer_uid_bench "$build/bench/peer_uid_bench"
step git_stamp "$build/bench/git_stamp" "${GIT_RUNS:-100}"

echo "machine: $(nproc) cores; load now: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$logs" <<'PY'
import json, os, re, sys

logs = sys.argv[1]
rows = []  # (metric, value, reference)

def text(name):
    with open(os.path.join(logs, name + ".log"), encoding="utf-8", errors="replace") as f:
        return f.read()

def hyperfine(out):
    """{command name: 'mean ± sd unit'} from hyperfine's text output."""
    found, name = {}, None
    for line in out.splitlines():
        m = re.match(r"Benchmark \d+: (.*)", line)
        if m:
            name = m.group(1).strip()
            continue
        m = re.search(r"Time \(mean ± σ\):\s*([\d.]+ \S+)\s*±\s*([\d.]+ \S+)", line)
        if m and name:
            found[name] = f"{m.group(1)} ± {m.group(2)}"
            name = None
    return found

# Start-up.
out = text("cli_startup")
hf = hyperfine(out)
for cmd, ref in [("kiv --version", "hello-world")]:
    rows.append((f"startup: {cmd} (mean)", hf.get(cmd, "?"), f"{ref}: {hf.get(ref, '?')}"))
for line in out.splitlines():
    m = re.match(r"\s*([\d.]+) us\s+(.*)", line)
    if m:
        rows.append((f"in-process parse: {m.group(2)}", f"{m.group(1)} us", "-"))

# Send.
out = text("send_bench")
hf = hyperfine(out)
floor = f"tcp_floor: {hf.get('tcp_floor (connect + frame + wait for close)', '?')}"
hello = f"hello-world: {hf.get('hello-world process', '?')}"
rows.append(("send: kiv send, listening perch (mean)", hf.get("kiv send, listening perch", "?"),
             f"{hello}; {floor}"))
rows.append(("send: kiv send, unregistered perch/spool (mean)",
             hf.get("kiv send, unregistered perch (spool)", "?"), hello))
m = re.search(r"end-to-end latency over (\d+) messages: median ([\d.]+) ms, p90 ([\d.]+) ms", out)
if m:
    rows.append((f"send: end-to-end latency, median ({m.group(1)} msgs)", f"{m.group(2)} ms",
                 f"p90 {m.group(3)} ms"))
m = re.search(r"throughput: (\d+) senders, (\d+) messages in [\d.]+ s = (\d+) messages/s; "
              r"missing (\d+), printed more than once (\d+), unknown lines (\d+), failed sends (\d+)", out)
c = re.search(r"ceiling: .*: (\d+) processes/s", out)
if m:
    rows.append((f"send: throughput ({m.group(1)} senders, {m.group(2)} msgs)", f"{m.group(3)} msg/s",
                 f"spawn ceiling {c.group(1) if c else '?'} proc/s; missing {m.group(4)}, "
                 f"dup {m.group(5)}, unknown {m.group(6)}, failed {m.group(7)}"))

# Hook-check: the script exports hyperfine JSON; medians read better there.
out = text("hook_check_bench")
for line in out.splitlines():
    m = re.match(r"(find_perch_by_session, cache hit|find_perch_by_session, no cache|"
                 r"find_perch_by_session, no holder|find_perch_by_parent_pid|get_parent_pid|"
                 r"peek_all, idle perch):\s*([\d.]+) us", line)
    if m:
        rows.append((f"hook in-process: {m.group(1)} (median)", f"{m.group(2)} us", "-"))
path = os.path.join(os.path.dirname(logs), "hook_check_bench.json")
if os.path.exists(path):
    results = {r["command"]: r for r in json.load(open(path))["results"]}
    def med(name):
        r = results.get(name)
        return f"{r['median'] * 1000:.2f} ms" if r else "?"
    for name in ["kiv --version", "hook-check, no perch", "hook-check, perch, idle",
                 "hook-check, perch, idle, no cache", "hook-check, perch, 20 pending"]:
        rows.append((f"hook: {name} (median)", med(name), f"hello-world: {med('hello-world')}"))

# Session hooks: medians from the script's hyperfine JSON.
path = os.path.join(os.path.dirname(logs), "session_hooks_bench.json")
if os.path.exists(path):
    results = {r["command"]: r for r in json.load(open(path))["results"]}
    def med(name):
        r = results.get(name)
        return f"{r['median'] * 1000:.2f} ms" if r else "?"
    for name in results:
        if name != "hello-world":
            rows.append((f"session hook: {name} (median)", med(name),
                         f"hello-world: {med('hello-world')}"))

# Spool.
for line in text("spool_drain").splitlines():
    m = re.match(r"(.+?)\s+([\d.]+)us\s+([\d.]+)us\s*$", line)
    if m:
        rows.append((f"spool: {m.group(1).strip()}, full spool (median)", f"{m.group(3)} us",
                     f"empty spool: {m.group(2)} us"))

# peer_uid.
peer = {}
for line in text("peer_uid_bench").splitlines():
    m = re.match(r"(.+?)\s+([\d.]+) us per call \((\d+)/(\d+) owners known\)", line)
    if m:
        peer[m.group(1).strip()] = (m.group(2), m.group(3), m.group(4))
few = peer.get("few sockets open")
for label, (us, known, total) in peer.items():
    ref = f"few sockets: {few[0]} us" if few and label != "few sockets open" else "-"
    rows.append((f"peer_uid: {label}", f"{us} us", f"{ref}; owners known {known}/{total}"))

# Git runner and stamps.
for line in text("git_stamp").splitlines():
    m = re.match(r"(.+?)\s+([\d.]+) us\s+floor \((.+?)\)\s+([\d.]+) us", line)
    if m:
        rows.append((f"git: {m.group(1).strip()} (median)", f"{m.group(2)} us",
                     f"{m.group(3)}: {m.group(4)} us"))

w0 = max(len(r[0]) for r in rows)
w1 = max(len(r[1]) for r in rows)
print(f"{'metric':<{w0}}  {'value':<{w1}}  floor / reference")
print(f"{'-' * w0}  {'-' * w1}  {'-' * 17}")
for metric, value, ref in rows:
    print(f"{metric:<{w0}}  {value:<{w1}}  {ref}")
PY
