#!/usr/bin/env bash
# Installs what is missing, builds kiv with its tests and runs the whole suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/bootstrap.sh"
# Another compiler, build type or the sanitizers go into a build directory
# of their own (CMake keeps the compiler a directory was first made with):
#   CC=clang CXX=clang++ KIV_BUILD_DIR=build-clang ./test.sh
#   KIV_BUILD_DIR=build-debug KIV_CMAKE_ARGS=-DCMAKE_BUILD_TYPE=Debug ./test.sh
#   KIV_BUILD_DIR=build-asan KIV_CMAKE_ARGS=-DKIV_SANITIZE=ON ./test.sh
build="${KIV_BUILD_DIR:-build-tests}"
[[ "$build" == /* ]] || build="$root/$build"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_BUILD_TESTS=ON \
  ${KIV_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"
# The real Claude Code for the real-client tests, pinned by the tests' lock
# file; under CI=true a client that cannot be installed fails the run.
"$root/scripts/install-claude-code.sh" "$build/claude-code"
cd "$build"
# Every road's full kill-point enumeration is long; the suite runs a sample
# of each, killed and with its writes made to fail (ctest -L killpoints in
# the build directory runs them all).
exec ctest --output-on-failure -j "$(nproc)" -LE '^killpoints$' "$@"
