#!/usr/bin/env bash
# Clients' writes in one sitting: writes_bench against this tree's program, and, when OTHER is
# given (a directory holding another build's `tarvex` and its plugin, e.g. the code before
# writes were answered after their commit), against that one too, alternately, ROUNDS each on
# one broker, the order turning every round. Each run prints its figures with the load
# average before and after it; the sitting ends with its sums and ratios (summary below).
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
. bench/support/side_by_side.sh
build_this writes_bench "${JOBS:-3}"
OTHER_BIN=
if [ -n "$OTHER" ]; then
  [ -x "$OTHER/tarvex" ] || { echo "no tarvex in $OTHER" >&2; exit 2; }
  OTHER_BIN=$(cd "$OTHER" && pwd)
fi
start_broker

# run SIDE ROUND
run() {
  local f=$OUT/$1-$2.json before
  before=$(load)
  TARVEX_BINARY_DIR=$(program_dir "$1") "$BUILD/bench/e2e/writes_bench" --benchmark_out="$f" --benchmark_out_format=json \
    >"$OUT/$1-$2.out" 2>"$OUT/$1-$2.err" || { cat "$OUT/$1-$2.err"; exit 1; }
  printf 'round %s %-5s device %7s/s p50 %6s p99 %6s ms | station %7s/s p50 %6s p99 %6s ms | uplinks %7s/s relay %7s/s share %4s writes meanwhile %6s/s p99 %6s ms | lost %s errors %s | load %s -> %s\n' \
    "$2" "$1" "$(counter device_writes_per_s "$f" 1)" "$(counter device_p50_ms "$f" 1)" "$(counter device_p99_ms "$f" 1)" \
    "$(counter station_writes_per_s "$f" 1)" "$(counter station_p50_ms "$f" 1)" "$(counter station_p99_ms "$f" 1)" \
    "$(counter server_ul_per_s "$f" 1)" "$(counter relay_per_s "$f" 1)" "$(counter server_share_of_relay "$f" 2)" \
    "$(counter writes_during_uplinks_per_s "$f" 1)" "$(counter writes_during_uplinks_p99_ms "$f" 1)" \
    "$(counter lost "$f" 1)" "$(counter write_errors "$f" 1)" "$before" "$(load)"
}

# summary: the sitting's figures for the goals, over every round: each side's answered writes
# summed (and this side's over the other's, the write-rate goal being at least 0.8), the
# largest p99, the uplinks' share of the relay from lowest to highest, and what was lost or failed.
summary() {
  python3 - "$OUT" <<'PY'
import glob, json, os, sys
def runs(side):
    return [json.load(open(f))["benchmarks"][0] for f in sorted(glob.glob(os.path.join(sys.argv[1], side + "-*.json")))]
sides = {side: runs(side) for side in ("this", "other")}
total = lambda side, key: sum(r.get(key, 0) for r in sides[side])
for side, rs in sides.items():
    if not rs:
        continue
    shares = [r.get("server_share_of_relay", 0) for r in rs]
    print("%-5s %d rounds: device %.0f writes (p99 at most %.1f ms), station %.0f (p99 at most %.1f ms), "
          "share %.2f-%.2f, lost %d, errors %d" % (
              side, len(rs), total(side, "device_writes_per_s"), max(r.get("device_p99_ms", 0) for r in rs),
              total(side, "station_writes_per_s"), max(r.get("station_p99_ms", 0) for r in rs),
              min(shares), max(shares), total(side, "lost"), total(side, "write_errors")))
if sides["this"] and sides["other"]:
    ratio = lambda key: total("this", key) / max(total("other", key), 1e-9)
    print("this / other: device writes %.3f, station writes %.3f" % (
        ratio("device_writes_per_s"), ratio("station_writes_per_s")))
PY
}

echo "== writes on $(hostname), $(nproc) cores, load $(load)"
name_sides
rounds "$ROUNDS"
summary
echo "== done, load $(load)"
