#!/bin/sh
# Writes OUTPUT, a linker script that places the code kiv's hooks run
# together at the front of the image (see src/common/core/hook_road.h), from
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
#     (.text.startup); and what it runs last, the C runtime's _fini (.fini),
#     which would otherwise sit alone past the end of the code;
#   - the C library's own start and end: the members that the entry
#     (__libc_start_main), exit and the frame registration reach within
#     three calls, weak references included, not following the library's
#     reports of a failure (abort, __libc_fatal, __assert_fail, ...) nor
#     into the selectors and their implementations; found from the
#     archives' symbol tables, so it follows the C library as it changes.
#     Some of that code no call names: exit flushes the streams through
#     the library's table of exit functions (_IO_cleanup), and a write to
#     a stream reaches the file operations and the allocation of the
#     stream's buffer through the stream's table of functions; those are
#     followed from where the table points;
#   - every member of the C and math libraries that selects an
#     implementation at start-up (an IFUNC): a static program runs all of
#     their resolvers before main, wherever they lie;
#   - the library functions the road's objects call by name: a C++ one by
#     its own section (libstdc++ is built a section per function), a C one
#     by its member;
#   - what those C++ functions call in turn, two calls deep, and the
#     destructors that the C++ library's constructors of its globals
#     register (run at every exit): read from the relocations of each
#     function's section (READELF), not following a throw or terminate;
#   - the C library's implementations for one processor or another, by
#     family (evex, avx512, avx2, avx, sse4, ssse3, sse2).
# A pattern that matches nothing (another C library, a dynamic link) places
# nothing; the linker's own layout places the rest as before.
#
#   road_layout.sh OUTPUT NM READELF ARCHIVE... -- OBJECT...
# An ARCHIVE that is a linker script (libm.a on glibc) stands for the
# archives it names.
set -eu
output="$1"
nm="$2"
readelf="$3"
shift 3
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
# The work files go however the script ends; a failed run leaves no layout.
trap 'rm -f "$tmp" "$tmp".*' EXIT
# Each archive's symbol table is read once ("archive[member]: symbol type
# ..." for every symbol, defined or not): nm over the C library is the
# slow part of this script.
n=0
tables=""
for archive in $archives; do
  n=$((n + 1))
  "$nm" -A -P "$archive" >"$tmp.symbols.$n" 2>/dev/null || true
  tables="$tables $archive=$tmp.symbols.$n"
done
# Each step writes a file of its own before anything sorts it: the shell
# has no pipefail, and a step that fails in a pipe would leave the layout
# short without a word.
"$nm" -P -u "$@" >"$tmp.undefined"
awk 'NF >= 2 && $2 == "U" { print $1 }' "$tmp.undefined" >"$tmp.part"
sort -u "$tmp.part" >"$tmp.wanted"
# What starts and ends every process: the C runtime's entry, its frame
# registration, exit and the flush of streams it runs from its table; and
# what a hook's write to standard output runs through the stream's table
# (the file operations, and the buffer's allocation, which asks whether the
# stream is a terminal). Each root is followed as many calls deep as it
# says. (The road's own callees are placed by name below; following their
# callees too placed more than it saved.)
{
  for start in __libc_start_main exit __register_frame_info __deregister_frame_info _IO_cleanup; do
    echo "$start 3"
  done
  echo "_IO_new_file_xsputn 2"
  echo "_IO_file_doallocate 3"
} >"$tmp.roots"
{
  echo "/* Written by cmake/road_layout.sh at every build: the hooks' code first. */"
  echo "SECTIONS {"
  echo "  .text.kiv_road : {"
  echo "    *(.text.hot .text.hot.*)"
  echo "    *kivroad.dir/*(.text._ZNSt* .text._ZNKSt* .text._ZSt* .text._ZN9__gnu_cxx*)"
  echo "    *crt1.o(.text .text.*)"
  echo "    *crtbegin*.o(.text .text.*)"
  echo "    *(.text.startup .text.startup.*)"
  # The end every process runs (_fini): the C runtime's two halves of it,
  # in the order they are linked, as the default layout keeps them.
  echo "    KEEP (*(SORT_NONE(.fini)))"
  for table in $tables; do
    archive="${table%%=*}"
    case "${archive##*/}" in libstdc++*) continue ;; esac
    awk -v base="${archive##*/}" -v depth=3 -v variant='-(sse|ssse3|avx|evex)' '
        NR == FNR { root[$1] = NF > 1 ? $2 : 1; next }
        {
          member = $1
          sub(/^.*\[/, "", member)
          sub(/\]:$/, "", member)
          # A weak reference ("w", "v") is a call too: the start-up calls
          # what is linked in through them.
          if ($3 == "U" || $3 == "w" || $3 == "v") { calls[member] = calls[member] " " $2; next }
          if ($3 == "i") resolver[member] = 1
          if (($3 == "T" || $3 == "W" || $3 == "i") && !($2 in home)) home[$2] = member
        }
        END {
          # What a failure calls is not run on the way to main.
          split("abort __libc_fatal __libc_message __assert_fail __assert_perror_fail " \
                "__fortify_fail __chk_fail __stack_chk_fail __malloc_assert " \
                "_dl_signal_error _dl_signal_exception _dl_exception_create " \
                "_dl_exception_create_format _dl_fatal_printf _dl_printf _dl_dprintf " \
                "__fxprintf", failing, " ")
          for (i in failing) failure[failing[i]] = 1
          count = 0
          for (d = 0; d < depth; d++) {
            # A root is followed as many calls deep as it says.
            for (symbol in root) {
              if (root[symbol] != depth - d) continue
              if (!(symbol in home) || symbol ~ /^_Z/ || symbol in failure) continue
              if (home[symbol] in placed || home[symbol] in resolver) continue
              placed[home[symbol]] = 1
              level[++count] = home[symbol]
            }
            next_count = 0
            for (i = 1; i <= count; i++) {
              n = split(calls[level[i]], callees, " ")
              for (j = 1; j <= n; j++) {
                callee = home[callees[j]]
                if (callee == "" || callees[j] in failure || callee in placed) continue
                if (callee in resolver || callee ~ variant) continue
                placed[callee] = 1
                next_level[++next_count] = callee
              }
            }
            for (i = 1; i <= next_count; i++) level[i] = next_level[i]
            count = next_count
          }
          for (member in placed) print "    *" base ":" member "(.text .text.*)"
        }' "$tmp.roots" "${table#*=}" >"$tmp.part"
    sort "$tmp.part"
  done
  for table in $tables; do
    archive="${table%%=*}"
    # Only what the archive defines (an undefined symbol is "U", "w" or "v").
    awk -v base="${archive##*/}" '
        NR == FNR { wanted[$1] = 1; next }
        $3 == "U" || $3 == "w" || $3 == "v" { next }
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
        }' "$tmp.wanted" "${table#*=}" >"$tmp.part"
    sort -u "$tmp.part"
  done
  # What the C++ library's functions placed above call in turn, two calls
  # deep (operator delete from its sized form, a string's append from a
  # path's): libstdc++ has a section per function, and the relocations of
  # each function's section name what it calls.
  for table in $tables; do
    archive="${table%%=*}"
    case "${archive##*/}" in libstdc++*) ;; *) continue ;; esac
    "$readelf" -rW "$archive" >"$tmp.relocations" 2>/dev/null || true
    awk -v base="${archive##*/}" -v depth=2 '
        FILENAME == ARGV[1] { wanted[$1] = 1; next }
        FILENAME == ARGV[2] {
          if (($3 == "T" || $3 == "W" || $3 == "t") && $2 !~ /^\./) defined[$2] = 1
          next
        }
        /^Relocation section / {
          from = $3
          gsub(/\047/, "", from)
          from = sub(/^\.rela\.text\./, "", from) ? from : ""
          next
        }
        from != "" && NF >= 5 && $1 ~ /^[0-9a-f]+$/ {
          to = $5
          if (to ~ /^\.text\.unlikely\./ || to !~ /^[._A-Za-z]/) next
          sub(/^\.text\./, "", to)
          if (to != from) calls[from] = calls[from] " " to
        }
        END {
          count = 0
          for (symbol in wanted) {
            if (!(symbol in defined)) continue
            seen[symbol] = 1
            level[++count] = symbol
          }
          # The constructors of the library globals run in every process
          # (placed above with the start-up code); what they register, the
          # destructors of those globals, runs at every exit.
          for (symbol in calls) {
            if (symbol !~ /^startup\./) continue
            seen[symbol] = 1
            level[++count] = symbol
          }
          for (d = 0; d < depth; d++) {
            next_count = 0
            for (i = 1; i <= count; i++) {
              n = split(calls[level[i]] " " calls[base_of(level[i])], callees, " ")
              for (j = 1; j <= n; j++) {
                callee = callees[j]
                if (callee in seen || !(callee in defined || callee in calls)) continue
                # What a failure runs (a throw, terminate) is no part of the road of a hook.
                if (callee ~ /__throw_|terminate|unexpected|__cxa_(throw|bad_|rethrow|allocate_exception)/) continue
                seen[callee] = 1
                next_level[++next_count] = callee
                print "    *" base ":*(.text." callee ")"
                if (base_of(callee) != callee) print "    *" base ":*(.text." base_of(callee) ")"
              }
            }
            for (i = 1; i <= next_count; i++) level[i] = next_level[i]
            count = next_count
          }
        }
        # A complete constructor or destructor is an alias of the base one,
        # whose section holds the code.
        function base_of(symbol) {
          if (sub(/C1E/, "C2E", symbol) || sub(/D1E/, "D2E", symbol)) return symbol
          return symbol
        }' "$tmp.wanted" "${table#*=}" "$tmp.relocations" >"$tmp.part"
    sort -u "$tmp.part"
  done
  for table in $tables; do
    archive="${table%%=*}"
    # The C library's implementations for one processor or another
    # (memchr-evex.o, strlen-avx2.o, ...), one family after another: the
    # functions chosen at start-up are mostly of one family, and lie
    # together whichever it is.
    awk -v base="${archive##*/}" '
        $3 == "U" || $3 == "w" || $3 == "v" { next }
        {
          member = $1
          sub(/^.*\[/, "", member)
          sub(/\]:$/, "", member)
          if (member in seen) next
          seen[member] = 1
          if (match(member, /-(evex|avx512|avx2|avx|sse4|ssse3|sse2)/)) {
            family = substr(member, RSTART + 1, RLENGTH - 1)
            list[family] = list[family] "    *" base ":" member "(.text .text.*)\n"
          }
        }
        END {
          split("evex avx512 avx2 avx sse4 ssse3 sse2", order, " ")
          for (i = 1; i <= 7; i++) printf "%s", list[order[i]]
        }' "${table#*=}"
  done
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .text;"
} >"$tmp"
mv "$tmp" "$output"
