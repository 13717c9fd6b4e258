#!/usr/bin/env bash
# Installs the real Claude Code that the real-client tests run: the npm
# package pinned, with its integrity hashes, by tests/claude_code's lock
# file, into DIR (the build tree's claude-code). Nothing is fetched when DIR
# already holds the pinned version.
#
# Usage: scripts/install-claude-code.sh DIR
#
# Exit status 0 when the client is there afterwards. When it cannot be
# installed (no npm, no registry), a run under CI=true fails (status 1);
# elsewhere one line says why and the status is 0: the real-client tests
# then skip, each saying so.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ $# -eq 1 ] || { echo "usage: scripts/install-claude-code.sh DIR" >&2; exit 2; }
dir="$1"
pins="$root/tests/claude_code"
want="$(sed -n 's/^ *"@anthropic-ai\/claude-code": *"\([^"]*\)".*/\1/p' "$pins/package.json")"
claude="$dir/node_modules/.bin/claude"

fail() {
  if [ "${CI:-}" = "true" ]; then
    echo "install-claude-code: $1" >&2
    exit 1
  fi
  echo "install-claude-code: $1; the real-client tests will skip" >&2
  exit 0
}

if [ -x "$claude" ] && cmp -s "$pins/package-lock.json" "$dir/package-lock.json" &&
   "$claude" --version 2>/dev/null | grep -q "^$want "; then
  exit 0
fi
command -v npm >/dev/null 2>&1 || fail "npm is not installed (scripts/bootstrap.sh installs it)"

mkdir -p "$dir"
cp "$pins/package.json" "$pins/package-lock.json" "$dir/"
echo "install-claude-code: installing @anthropic-ai/claude-code@$want into $dir" >&2
# npm ci installs exactly the lock file's packages, checked against its
# hashes; the package's own install step puts the native client in place.
if ! (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >&2); then
  fail "npm ci of @anthropic-ai/claude-code@$want failed"
fi
"$claude" --version 2>/dev/null | grep -q "^$want " ||
  fail "$claude does not answer as version $want"
