#!/usr/bin/env bash
# What a delivery costs, through real processes, in a scratch home:
#   1. whole-process time of `kiv send` to a listening perch (a `kiv poll`
#      running, its output to /dev/null) and to an unregistered perch (the
#      spool road), against two floors: a hello-world process, and tcp_floor,
#      which only connects and writes the same frame;
#   2. end-to-end latency: from the start of `kiv send` to its EVENT line read
#      from a running `kiv poll` (median over many messages);
#   3. throughput: 16 concurrent senders, 2000 messages into one polling
#      perch, each checked to be printed exactly once.
# Builds kiv and the bench programs in Release under build-bench/.
#
#   bench/send_bench.sh [RUNS] [LATENCY_MESSAGES] [SENDERS] [MESSAGES]
#   (defaults 1000, 500, 16, 2000)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
runs="${1:-1000}"
latency_messages="${2:-500}"
senders="${3:-16}"
messages="${4:-2000}"

command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kiv bench_hello bench_tcp_floor bench_send_e2e -j 4 >/dev/null
kiv="$build/kiv"
floor="$build/bench/tcp_floor"

scratch="$(mktemp -d)"
export NUQ_HOME="$scratch/home"
poll_pid=""
cleanup() {
  if [[ -n "$poll_pid" ]]; then
    kill -TERM "$poll_pid" 2>/dev/null || true
    wait "$poll_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"

"$kiv" poll bench-listen >/dev/null 2>&1 &
poll_pid=$!
address=""
for _ in $(seq 100); do
  address="$("$floor" --lookup bench-listen 2>/dev/null || true)"
  [[ -n "$address" ]] && break
  sleep 0.1
done
[[ -n "$address" ]] || { echo "the poll did not register" >&2; exit 1; }

# Started directly (no shell), standard input on /dev/null: `kiv send`
# delivers an empty body, and tcp_floor writes the frame of that body.
hyperfine -N --warmup 50 --runs "$runs" \
  --command-name "hello-world process" "$build/bench/hello" \
  --command-name "tcp_floor (connect + frame + wait for close)" "$floor $address" \
  --command-name "kiv send, listening perch" "$kiv send bench-listen bench" \
  --command-name "kiv send, unregistered perch (spool)" "$kiv send bench-spool bench"

kill -TERM "$poll_pid"
wait "$poll_pid" 2>/dev/null || true
poll_pid=""

"$build/bench/send_e2e" "$kiv" latency "$latency_messages"
"$build/bench/send_e2e" "$kiv" throughput "$senders" "$messages"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
