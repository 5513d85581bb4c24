#!/usr/bin/env bash
# Builds the JSON reader's fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into fuzz/out/ and runs it for FUZZ_SECONDS
# (default 60) over a copy of the seed corpus in fuzz/corpus-run/json.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$ROOT/fuzz/out"
RUN_CORPUS="$ROOT/fuzz/corpus-run/json"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
CXX="${FUZZ_CXX:-clang++}"

mkdir -p "$OUT" "$RUN_CORPUS"
cp -n "$ROOT"/fuzz/corpus/json/* "$RUN_CORPUS"/ 2>/dev/null || true

SOURCES=(
  "$ROOT/fuzz/json_fuzz.cpp"
  "$ROOT/core/util/json.cpp"
  "$ROOT/core/util/json_value.cpp"
  "$ROOT/core/util/machine_id.cpp"
  "$ROOT/core/util/endpoint_addr.cpp"
  "$ROOT/core/util/error.cpp"
)

echo "building $OUT/json_fuzz"
"$CXX" -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$ROOT" "${SOURCES[@]}" -lfmt -o "$OUT/json_fuzz"

echo "fuzzing for ${FUZZ_SECONDS}s"
cd "$OUT"
"$OUT/json_fuzz" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -timeout=10 \
  -print_final_stats=1 "$RUN_CORPUS"
