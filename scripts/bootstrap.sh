#!/usr/bin/env bash
# Installs the Debian packages kiv needs to build and test, and nothing when
# they are all present. Safe to run on every build.
set -euo pipefail

# kiv links statically: libsqlite3-dev brings libsqlite3.a, and g++ brings
# the archives of glibc (libc6-dev) and libstdc++.
# unicode-data: the Unicode Character Database (15.0.0 on Debian 12) from
# which the build generates the property tables of src/common/text/unicode.cpp
# (White_Space, Grapheme_Extend, general categories). Chosen over ICU: linked
# statically, ICU brings its whole data library (kiv 36.7 MB instead of
# 4.9 MB, stripped) and starts no faster; the generated tables add about 9 KB.
packages=(cmake g++ make git pkg-config libsqlite3-dev nlohmann-json3-dev
          libcli11-dev libfmt-dev libgtest-dev unicode-data
          openssh-client)  # ssh-keygen: tests sign a commit to check stamps ignore signatures

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm (Debian 12's brings Node.js 18) installs the real Claude Code that the
# real-client tests run (scripts/install-claude-code.sh). Any npm on the PATH
# will do, one that came with another Node.js build included.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq >&2
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
