#!/usr/bin/env bash
# Clients' writes in one sitting: writes_bench against this tree's program, and, when OTHER is
# given (a directory holding another build's `tarvex` and its plugin, e.g. the code before
# writes were answered after their commit), against that one too, alternately, ROUNDS each on
# one broker, the order turning every round. Each run prints its figures with the load
# average before and after it.
#   bash bench/e2e/writes_run.sh [OTHER] [ROUNDS, default 3]
# TARVEX_BENCH_WRITERS, TARVEX_BENCH_WRITE_S and TARVEX_BENCH_UPLINKS reach every run
# (bench/e2e/writes_bench.cpp). BUILD_DIR as for bench/e2e/run.sh (default build-e2e-bench).
# Against the code before writes were answered after their commit (commit 17115b6, checked out
# in a worktree of its own, OLD below), built in Release as this tree is:
#   git worktree add OLD 17115b6
#   cmake -S OLD -B OLD/build-e2e-bench -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_TESTS=OFF
#   cmake --build OLD/build-e2e-bench -j3 --target tarvex storax_sqlite
#   bash bench/e2e/writes_run.sh OLD/build-e2e-bench 3
set -eu
cd "$(dirname "$0")/../.."
ROOT=$PWD
OTHER=${1:-}
ROUNDS=${2:-3}
bash scripts/deps.sh
BUILD=${BUILD_DIR:-build-e2e-bench}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCH=ON -DTARVEX_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"${JOBS:-3}" --target writes_bench tarvex storax_sqlite
if [ -n "$OTHER" ]; then
  [ -x "$OTHER/tarvex" ] || { echo "no tarvex in $OTHER" >&2; exit 2; }
  OTHER=$(cd "$OTHER" && pwd)
fi

RMQ=$BUILD/bench-rabbitmq
bash scripts/rabbitmq_node.sh start "$RMQ"
OUT=$(mktemp -d)
trap 'bash scripts/rabbitmq_node.sh stop "$RMQ"; rm -rf "$OUT"' EXIT
TARVEX_BENCH_AMQP_URL=$(cat "$RMQ/url")
export TARVEX_BENCH_AMQP_URL

load() { cut -d' ' -f1-3 /proc/loadavg; }
counter() {
  python3 -c 'import json,sys; print("%.1f" % json.load(open(sys.argv[2]))["benchmarks"][0].get(sys.argv[1], 0))' "$1" "$2"
}

# run SIDE ROUND BIN
run() {
  local f=$OUT/$1-$2.json before
  before=$(load)
  TARVEX_BINARY_DIR=$3 "$BUILD/bench/e2e/writes_bench" --benchmark_out="$f" --benchmark_out_format=json \
    >"$OUT/$1-$2.out" 2>"$OUT/$1-$2.err" || { cat "$OUT/$1-$2.err"; exit 1; }
  printf 'round %s %-5s device %7s/s p50 %6s p99 %6s ms | station %7s/s p50 %6s p99 %6s ms | uplinks %7s/s relay %7s/s share %4s writes meanwhile %6s/s p99 %6s ms | lost %s errors %s | load %s -> %s\n' \
    "$2" "$1" "$(counter device_writes_per_s "$f")" "$(counter device_p50_ms "$f")" "$(counter device_p99_ms "$f")" \
    "$(counter station_writes_per_s "$f")" "$(counter station_p50_ms "$f")" "$(counter station_p99_ms "$f")" \
    "$(counter server_ul_per_s "$f")" "$(counter relay_per_s "$f")" "$(counter server_share_of_relay "$f")" \
    "$(counter writes_during_uplinks_per_s "$f")" "$(counter writes_during_uplinks_p99_ms "$f")" \
    "$(counter lost "$f")" "$(counter write_errors "$f")" "$before" "$(load)"
}

echo "== writes on $(hostname), $(nproc) cores, load $(load)"
echo "   this:  $ROOT ($(git log -1 --format=%h)$(git diff --quiet HEAD || echo ', with changes'))"
[ -n "$OTHER" ] && echo "   other: $OTHER"
for r in $(seq 1 "$ROUNDS"); do
  if [ -z "$OTHER" ]; then run this "$r" "$BUILD"
  elif [ $((r % 2)) -eq 1 ]; then run other "$r" "$OTHER"; run this "$r" "$BUILD"
  else run this "$r" "$BUILD"; run other "$r" "$OTHER"; fi
done
echo "== done, load $(load)"
