#!/usr/bin/env bash
# Builds every libFuzzer target that CMake knows (fuzz/*_fuzz.cpp, see
# fuzz/CMakeLists.txt) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, then runs each for FUZZ_SECONDS
# (default 60) over a copy of its seed corpus in fuzz/corpus-run/<name>.
# Findings go to fuzz/out/. Fails when a target fails to build or finds
# something.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
OUT="$ROOT/fuzz/out"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
FUZZ_JOBS="${FUZZ_JOBS:-4}"

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTERVIK_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" -DCMAKE_C_COMPILER="${FUZZ_CC:-clang}"
fi
cmake --build "$BUILD" --target fuzz -j "$FUZZ_JOBS"

mkdir -p "$OUT"
status=0
while read -r target program seeds; do
  corpus="$ROOT/fuzz/corpus-run/${target%_fuzz}"
  mkdir -p "$corpus"
  cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $target for ${FUZZ_SECONDS}s"
  "$program" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$OUT/$target-" "$corpus" || status=1
done < "$BUILD/fuzz_targets.txt"
exit "$status"
