#!/usr/bin/env bash
# The storage sitting: every figure of the server's storage path in one run on one machine,
# pairs measured alternately, each line with the load average it was taken at.
#   1. end to end, empty store, N uplinks (default 100,000): the server with the shipped
#      settings and with PREFETCH left out, each against the broker's concurrent raw relay
#      (ROUNDS times, default 3, alternating), and the median share of each;
#   2. the server against the standalone writer of one uplink's rows (bench/storage), at an
#      empty table, 1M and 5M stored messages, PAIRS alternate pairs each (default 3): the
#      server's stored-uplink rate and the uplinks per transaction it chose, then the writer
#      at that transaction size and table size, and the broker's own ceiling for the server's
#      way of acknowledging; the median of the pairs' ratios closes each table size;
#   3. the curve over CURVE uplinks (default 500,000): the rate per 100,000 and the last
#      100,000 over the first.
# Builds in Release (BUILD_DIR, default build-storage-bench) and starts a throwaway RabbitMQ on
# 127.0.0.1. The stored-message fixtures are built once per machine (minutes; see
# bench/support/message_fill.h). Share the machine with nothing else when the figures matter.
#   bash bench/storage/run.sh [N] [CURVE]
set -eu
cd "$(dirname "$0")/../.."
ROOT=$PWD
unset TARVEX_BENCH_PREFETCH TARVEX_BENCH_STORED TARVEX_BENCH_UPLINKS
N=${1:-100000}
CURVE=${2:-500000}
ROUNDS=${ROUNDS:-3}
PAIRS=${PAIRS:-3}
SIZES=${SIZES:-"0 1000000 5000000"}
bash scripts/deps.sh
BUILD=${BUILD_DIR:-build-storage-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCH=ON -DTARVEX_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target e2e_bench uplink_writer_bench tarvex storax_sqlite
case "$BUILD" in /*) B=$BUILD ;; *) B=$ROOT/$BUILD ;; esac
RMQ=$B/bench-rabbitmq
bash scripts/rabbitmq_node.sh start "$RMQ"
OUT=$(mktemp -d)
trap 'bash scripts/rabbitmq_node.sh stop "$RMQ"; rm -rf "$OUT"' EXIT
export TARVEX_BENCH_AMQP_URL TARVEX_BINARY_DIR=$B
TARVEX_BENCH_AMQP_URL=$(cat "$RMQ/url")
SHIPPED=$(sed -n 's/^PREFETCH=\([0-9]*\).*/\1/p' etc/tarvex.ini | head -1)

load() { cut -d' ' -f1-3 /proc/loadavg; }

# counter NAME FILE: one counter of a Google Benchmark JSON result.
counter() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[2]))["benchmarks"][0].get(sys.argv[1], 0))' "$1" "$2"
}

# e2e NAME [VAR=VALUE ...]: one end-to-end run; its JSON result in $OUT/NAME.json, its curve
# lines in $OUT/NAME.curve.
e2e() {
  local name=$1
  shift
  local before
  before=$(load)
  env "$@" "$B/bench/e2e/e2e_bench" --benchmark_filter=BM_EndToEnd --benchmark_out="$OUT/$name.json" \
    --benchmark_out_format=json >"$OUT/$name.curve" 2>"$OUT/$name.err" || { cat "$OUT/$name.err"; exit 1; }
  echo "$before -> $(load)" >"$OUT/$name.load"
}

# writer NAME ROWS BATCH: the standalone writer at one table size and transaction size.
writer() {
  local before
  before=$(load)
  TARVEX_BENCH_WRITER_ROWS=$2 TARVEX_BENCH_WRITER_BATCHES=$3 "$B/bench/storage/uplink_writer_bench" \
    --benchmark_out="$OUT/$1.json" --benchmark_out_format=json >/dev/null 2>"$OUT/$1.err" || { cat "$OUT/$1.err"; exit 1; }
  echo "$before -> $(load)" >"$OUT/$1.load"
}

median() {
  python3 -c 'import statistics, sys; print("%.2f" % statistics.median(map(float, sys.argv[1:])))' "$@"
}

e2e_line() {
  local f=$OUT/$1.json
  printf '%-28s relay %8.0f/s  server %8.0f/s  share %5.2f  transactions %6.0f  uplinks/transaction %7.0f  lost %s  load %s\n' \
    "$1" "$(counter relay_per_s "$f")" "$(counter server_ul_per_s "$f")" "$(counter server_share_of_relay "$f")" \
    "$(counter transactions "$f")" "$(counter uplinks_per_transaction "$f")" "$(counter lost "$f")" "$(cat "$OUT/$1.load")"
  printf '%-28s batched relay %8.0f/s  server share of it %5.2f  remainder wait %.1f s\n' "" \
    "$(counter batched_relay_per_s "$f")" "$(counter server_share_of_batched_relay "$f")" "$(counter remainder_wait_s "$f")"
}

echo "== storage sitting on $(hostname), $(nproc) cores, load $(load); shipped PREFETCH=${SHIPPED:-none}"

echo "-- 1. end to end, empty store, $N uplinks, $ROUNDS alternate rounds (goal: share of the relay at least 0.50)"
for r in $(seq 1 "$ROUNDS"); do
  e2e "shipped-$r" TARVEX_BENCH_UPLINKS="$N" ${SHIPPED:+TARVEX_BENCH_PREFETCH=$SHIPPED}
  e2e "left-out-$r" TARVEX_BENCH_UPLINKS="$N"
done
for r in $(seq 1 "$ROUNDS"); do
  e2e_line "shipped-$r"
  e2e_line "left-out-$r"
done
for setting in shipped left-out; do
  printf '%-28s share of the relay median %s\n' "$setting" "$(median $(for r in $(seq 1 "$ROUNDS"); do
    counter server_share_of_relay "$OUT/$setting-$r.json"; done))"
done

echo "-- 2. server against the standalone writer, $PAIRS alternate pairs per table size (goal: server at least 0.8 of the writer)"
for s in $SIZES; do
  ratios=""
  for r in $(seq 1 "$PAIRS"); do
    e2e "server-$s-$r" TARVEX_BENCH_UPLINKS="$N" TARVEX_BENCH_STORED="$s"
    batch=$(python3 -c 'import sys; print(max(1, round(float(sys.argv[1]))))' "$(counter uplinks_per_transaction "$OUT/server-$s-$r.json")")
    writer "writer-$s-$r" "$s" "$batch"
    server=$(counter server_ul_per_s "$OUT/server-$s-$r.json")
    wrote=$(counter writer_ul_per_s "$OUT/writer-$s-$r.json")
    ratio=$(python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$server" "$wrote")
    ratios="$ratios $ratio"
    printf 'stored %8s  server %8.0f/s at %6s uplinks/transaction (load %s)  writer %8.0f/s (load %s)  server/writer %s\n' \
      "$s" "$server" "$batch" "$(cat "$OUT/server-$s-$r.load")" "$wrote" "$(cat "$OUT/writer-$s-$r.load")" "$ratio"
    printf '%-17s batched relay %8.0f/s  server share of it %5.2f  remainder wait %.1f s\n' "" \
      "$(counter batched_relay_per_s "$OUT/server-$s-$r.json")" "$(counter server_share_of_batched_relay "$OUT/server-$s-$r.json")" \
      "$(counter remainder_wait_s "$OUT/server-$s-$r.json")"
  done
  printf 'stored %8s  server/writer median %s of%s\n' "$s" "$(median $ratios)" "$ratios"
done

echo "-- 3. the curve over $CURVE uplinks (goal: the last 100,000 at least 0.7 of the first)"
e2e curve TARVEX_BENCH_UPLINKS="$CURVE"
grep '^uplinks' "$OUT/curve.curve" || true
python3 - "$OUT/curve.curve" <<'EOF'
import re, sys
rates = [float(m.group(1)) for m in re.finditer(r':\s+([0-9.]+)/s', open(sys.argv[1]).read())]
if len(rates) >= 2:
    print("last/first %.2f" % (rates[-1] / rates[0]))
EOF
e2e_line curve
echo "== done, load $(load)"
