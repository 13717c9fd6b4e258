#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, to fuzz with fuzz/run.sh; run by hand.
# (The CMake test build compiles the same targets against a plain driver,
# fuzz/standalone_main.cpp, and runs each over its seeds.)
#
#   fuzz/build.sh            # every target into fuzz/build/
#   JOBS=4 fuzz/build.sh     # compile jobs (default 4)
#
# Needs clang and its runtime libraries (Debian: clang, libclang-rt-14-dev).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
out="$here/build"
jobs="${JOBS:-4}"
cxx="${CXX_FUZZ:-clang++}"

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz/build.sh: $cxx not found (apt-get install -y clang libclang-rt-14-dev)" >&2
  exit 1
fi

common_flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -I"$root/src" -I"$out/generated"
              -I"$root/tests"  # the hook-input target's reference reader
              -fsanitize=address,undefined -fno-sanitize-recover=undefined)
mkdir -p "$out/obj" "$out/generated/common/text"

# The Unicode property tables, generated as the CMake build does (needs the
# unicode-data package).
ucd="${KIV_UNICODE_DATA_DIR:-/usr/share/unicode}"
ucd_files=("$ucd/DerivedCoreProperties.txt" "$ucd/extracted/DerivedGeneralCategory.txt"
           "$ucd/PropList.txt")
table="$out/generated/common/text/unicode_tables.inc"
if [[ ! -f "$table" ]] || [[ -n "$(find "$root/scripts/unicode_table_gen.cpp" "${ucd_files[@]}" \
                                      -newer "$table")" ]]; then
  "$cxx" -std=c++20 -O1 "$root/scripts/unicode_table_gen.cpp" -o "$out/unicode_table_gen"
  "$out/unicode_table_gen" "${ucd_files[@]}" "$table"
fi

# The psyche's instructions as one raw string literal, as the CMake build
# writes them (cmake/psyche_md.cmake).
psyche_md="$root/src/live/wrapper/psyche.md"
psyche_inc="$out/generated/live/wrapper/psyche_md.inc"
if [[ ! -f "$psyche_inc" || "$psyche_md" -nt "$psyche_inc" ]]; then
  mkdir -p "$(dirname "$psyche_inc")"
  { printf 'R"kiv_psyche_md('; cat "$psyche_md"; printf ')kiv_psyche_md"\n'; } >"$psyche_inc"
fi

# The library: every source but the entry point, built once with coverage
# instrumentation for the fuzzer but without its main().
mapfile -t sources < <(cd "$root" && find src -name '*.cpp' ! -path src/main.cpp | sort)
compile_one() {
  local src="$1" obj="$out/obj/${1//\//_}.o"
  if [[ ! -f "$obj" || "$root/$src" -nt "$obj" ]] || \
     find "$root/src" "$out/generated" \( -name '*.h' -o -name '*.inc' \) -newer "$obj" | grep -q .; then
    "$cxx" "${common_flags[@]}" -fsanitize=fuzzer-no-link -c "$root/$src" -o "$obj"
  fi
}
export -f compile_one
export out root cxx
export common_flags_str="${common_flags[*]}"
printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} bash -c \
  'common_flags=($common_flags_str); compile_one "$1"' _ {}
rm -f "$out/libkivcore_fuzz.a"
ar rcs "$out/libkivcore_fuzz.a" "$out"/obj/*.o

# One executable per target.
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for f in "$here"/*_fuzz.cpp; do targets+=("$(basename "$f" _fuzz.cpp)"); done
fi
for t in "${targets[@]}"; do
  echo "building $t"
  "$cxx" "${common_flags[@]}" -fsanitize=fuzzer "$here/${t}_fuzz.cpp" \
    "$out/libkivcore_fuzz.a" -lsqlite3 -lfmt -lpthread -o "$out/${t}_fuzz" &
  while [[ $(jobs -r | wc -l) -ge $jobs ]]; do wait -n; done
done
wait
echo "built: ${targets[*]} in $out"
