#!/usr/bin/env bash
# Builds kiv (Release, as ./run.sh does) and lays it out as the Claude Code
# plugin "nuq" of the local marketplace "vantor" in DIR:
#
#   DIR/.claude-plugin/marketplace.json    the marketplace, offering the version installed
#   DIR/<version>/kiv                      the executable
#   DIR/<version>/hooks/hooks.json         its hook registrations
#   DIR/<version>/.claude-plugin/plugin.json
#   DIR/<version>/CHANGELOG.md
#   DIR/<version>/commands/*.md            its slash commands (/nuq:<name>)
#
# The version directories sit side by side, as in Claude Code's plugin cache,
# so a session still running an older version is moved onto the newest one
# at its next start. Every file is copied to a ".tmp" sibling first and
# renamed into place: a hook that starts meanwhile finds the old file or the
# new one, never half of one. Nothing is writable by group or others, since
# kiv runs a newer build only from a directory nobody else can plant in.
#
# Usage: scripts/install-plugin.sh [--exe FILE] [DIR]
#   DIR         default: ${XDG_DATA_HOME:-~/.local/share}/kiv-plugin
#   --exe FILE  lay out FILE instead of building (a build of this checkout)
set -euo pipefail
umask 022
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() { echo "usage: scripts/install-plugin.sh [--exe FILE] [DIR]" >&2; exit 2; }

exe=""
dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --exe) [ $# -ge 2 ] || usage; exe="$2"; shift 2 ;;
    -h|--help) sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) usage ;;
    *) [ -z "$dir" ] || usage; dir="$1"; shift ;;
  esac
done
[ -n "$dir" ] || dir="${XDG_DATA_HOME:-$HOME/.local/share}/kiv-plugin"

if [ -z "$exe" ]; then
  "$root/scripts/bootstrap.sh"
  build="$root/build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target kiv -j "$(nproc)" >/dev/null
  exe="$build/kiv"
fi
[ -x "$exe" ] || { echo "install-plugin: $exe is not an executable" >&2; exit 1; }

plugin="$root/plugin"
version_line="$("$exe" --version)"
version="${version_line#kiv }"
manifest_version="$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$plugin/.claude-plugin/plugin.json")"
if [ "$version" != "$manifest_version" ]; then
  echo "install-plugin: $exe is version '$version' but plugin/.claude-plugin/plugin.json says" \
       "'$manifest_version'; build this checkout (or pass its build with --exe)" >&2
  exit 1
fi

# Copies $1 to $2 with mode $3 through "$2.tmp" and a rename.
place() {
  cp "$1" "$2.tmp"
  chmod "$3" "$2.tmp"
  mv -f "$2.tmp" "$2"
}

dest="$dir/$version"
mkdir -p "$dir/.claude-plugin" "$dest/hooks" "$dest/.claude-plugin" "$dest/commands"
chmod go-w "$dir" "$dir/.claude-plugin" "$dest" "$dest/hooks" "$dest/.claude-plugin" \
  "$dest/commands"

place "$exe" "$dest/kiv" 755
place "$plugin/hooks/hooks.json" "$dest/hooks/hooks.json" 644
place "$plugin/.claude-plugin/plugin.json" "$dest/.claude-plugin/plugin.json" 644
place "$plugin/CHANGELOG.md" "$dest/CHANGELOG.md" 644
for command in "$plugin"/commands/*.md; do
  place "$command" "$dest/commands/${command##*/}" 644
done

# Offers the version just installed.
marketplace="$dir/.claude-plugin/marketplace.json"
cat >"$marketplace.tmp" <<EOF
{
  "name": "vantor",
  "owner": {"name": "kiv"},
  "description": "kiv, messaging between the Claude Code sessions of one machine",
  "plugins": [
    {"name": "nuq", "source": "./$version", "version": "$version",
     "description": "Dudediv kiv messaging for Claude Code"}
  ]
}
EOF
chmod 644 "$marketplace.tmp"
mv -f "$marketplace.tmp" "$marketplace"

echo "Installed kiv $version as the Claude Code plugin nuq@vantor in $dest"
echo "Load it: claude plugin marketplace add $dir && claude plugin install nuq@vantor"
