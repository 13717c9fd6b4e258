#!/bin/sh
# Writes OUTPUT, a linker script that places the code kiv's hooks run
# together at the front of the image (see src/common/hook_road.h), from
# the hook road's objects as they are now and the C and C++ libraries
# linked with them. Nothing in it is kept in the tree: every build works it
# out again, so it follows the code as it changes.
#
# The section holds, in order:
#   - the functions marked hot (KIV_HOOK_ROAD);
#   - the road objects' own copies of the standard library's templates
#     (strings, paths, trees, vectors): the link keeps these copies since
#     the road objects come first, and they are the ones a hook calls;
#   - what every process runs before main: the C runtime's entry and
#     start-up code (crt1.o, crtbegin.o) and the constructors of globals
#     (.text.startup);
#   - every member of the C and math libraries that selects an
#     implementation at start-up (an IFUNC): a static program runs all of
#     their resolvers before main, wherever they lie;
#   - the library functions the road's objects call by name: a C++ one by
#     its own section (libstdc++ is built a section per function), a C one
#     by its member.
# A pattern that matches nothing (another C library, a dynamic link) places
# nothing; the linker's own layout places the rest as before.
#
#   road_layout.sh OUTPUT NM ARCHIVE... -- OBJECT...
# An ARCHIVE that is a linker script (libm.a on glibc) stands for the
# archives it names.
set -eu
output="$1"
nm="$2"
shift 2
archives=""
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  if [ -f "$1" ] && [ "$(head -c 7 "$1")" = "!<arch>" ]; then
    archives="$archives $1"
  elif [ -f "$1" ]; then
    for named in $(grep -o '/[^ )]*\.a' "$1"); do
      [ -f "$named" ] && archives="$archives $named"
    done
  fi
  shift
done
[ "$#" -gt 0 ] && shift
tmp="$output.tmp"
"$nm" -P -u "$@" | awk 'NF >= 2 && $2 == "U" { print $1 }' | sort -u >"$tmp.wanted"
{
  echo "/* Written by cmake/road_layout.sh at every build: the hooks' code first. */"
  echo "SECTIONS {"
  echo "  .text.kiv_road : {"
  echo "    *(.text.hot .text.hot.*)"
  echo "    *kivroad.dir/*(.text._ZNSt* .text._ZNKSt* .text._ZSt* .text._ZN9__gnu_cxx*)"
  echo "    *crt1.o(.text .text.*)"
  echo "    *crtbegin*.o(.text .text.*)"
  echo "    *(.text.startup .text.startup.*)"
  for archive in $archives; do
    # "archive[member]: symbol type ..." for every symbol it defines.
    "$nm" -A -P --defined-only "$archive" 2>/dev/null |
      awk -v base="${archive##*/}" '
        NR == FNR { wanted[$1] = 1; next }
        {
          member = $1
          sub(/^.*\[/, "", member)
          sub(/\]:$/, "", member)
          symbol = $2
          type = $3
          if (type == "i") {
            print "    *" base ":" member "(.text .text.*)"
          } else if ((type == "T" || type == "W") && (symbol in wanted)) {
            if (symbol ~ /^_Z/) {
              print "    *" base ":*(.text." symbol ")"
              base_symbol = symbol
              if (sub(/C1E/, "C2E", base_symbol) || sub(/D1E/, "D2E", base_symbol))
                print "    *" base ":*(.text." base_symbol ")"
            }
            else print "    *" base ":" member "(.text .text.*)"
          }
        }' "$tmp.wanted" - | sort -u
  done
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .text;"
} >"$tmp"
rm -f "$tmp.wanted"
mv "$tmp" "$output"
