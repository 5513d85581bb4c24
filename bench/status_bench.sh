#!/bin/sh
# Wall time of `tervik status` against a running daemon: the median of 20
# runs, in milliseconds. Goal: under 20 ms.
#
#     bench/status_bench.sh [path/to/tervik]      (default: build/cli/tervik)
set -eu
TERVIK=${1:-build/cli/tervik}
RUNS=20
ROOT=$(mktemp -d /tmp/tervik-bench-XXXXXX)
export TERVIK_HOME="$ROOT/data" HOME="$ROOT" TERVIK_CONTROL_PORT=0 TERVIK_PROXY_PORT=0 TERVIK_MODELS_PORT=0 \
  TERVIK_NAME=bench NO_COLOR=1
trap '"$TERVIK" stop >/dev/null 2>&1 || true; rm -rf "$ROOT"' EXIT

"$TERVIK" status >/dev/null 2>&1   # starts the daemon
i=0
while [ $i -lt $RUNS ]; do
  start=$(date +%s%N)
  "$TERVIK" status >/dev/null
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))
  i=$((i + 1))
done | sort -n | awk -v runs=$RUNS '
  { t[NR] = $1 }
  END {
    median = (t[runs / 2] + t[runs / 2 + 1]) / 2
    printf "tervik status: median %.2f ms over %d runs (min %.2f ms, max %.2f ms)\n", median / 1000, runs, t[1] / 1000, t[runs] / 1000
  }'
