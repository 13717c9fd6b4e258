#!/usr/bin/env bash
# Installs what is missing, builds kiv with its tests and runs the whole suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/bootstrap.sh"
build="$root/build-tests"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
# The real Claude Code for the real-client tests, pinned by the tests' lock
# file; under CI=true a client that cannot be installed fails the run.
"$root/scripts/install-claude-code.sh" "$build/claude-code"
cd "$build"
# Every road's full kill-point enumeration is long; the suite runs a sample
# of each (ctest -L killpoints in build-tests runs them all).
exec ctest --output-on-failure -j "$(nproc)" -LE '^killpoints$' "$@"
