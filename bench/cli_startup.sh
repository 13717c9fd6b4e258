#!/usr/bin/env bash
# Start-up cost of `kiv --version` (which every hook call pays) against a
# hello-world C++ program built with the same flags. Builds kiv in Release
# under build-bench/, then times both with hyperfine.
#
#   bench/cli_startup.sh [RUNS]     (default 2000 runs each)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
runs="${1:-2000}"

command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kiv kivcore -j 4 >/dev/null

# The flags CMake used for kiv's sources, and the same link step (libstdc++).
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
flags="$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt")"
"$cxx" $flags -std=c++20 -Wall -Wextra "$root/bench/hello.cpp" -o "$build/hello"

# The parse alone, in process (tree built afresh each time).
"$cxx" $flags -std=c++20 -I"$root/src" "$root/bench/cli_parse.cpp" "$build/libkivcore.a" \
  -o "$build/cli_parse"

echo "compiler: $("$cxx" --version | head -1); flags: $flags -std=c++20"
"$build/kiv" --version
echo "in-process parse, mean of 5000 rounds each:"
"$build/cli_parse"
hyperfine -N --warmup 200 --runs "$runs" \
  --command-name "hello-world" "$build/hello" \
  --command-name "kiv --version" "$build/kiv --version"
