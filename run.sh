#!/usr/bin/env bash
# Installs what is missing, builds kiv (Release, incremental) and runs it with ARGS.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/bootstrap.sh"
build="$root/build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target kiv -j "$(nproc)" >/dev/null
exec "$build/kiv" "$@"
