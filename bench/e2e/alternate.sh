#!/usr/bin/env bash
# Before and after in one sitting: the end-to-end benchmark against this tree's program and
# against another one, alternately on one broker, with the median of each side.
#   bash bench/e2e/alternate.sh OTHER [ROUNDS, default 5] [N uplinks, default 100000]
# OTHER is a commit (or any name git knows), exported and built in Release in BUILD_OTHER
# (default build-e2e-other/), or a directory that holds a built `tarvex` and its plugin.
# This tree is built as bench/e2e/run.sh builds it (BUILD_DIR, default build-e2e-bench); its
# benchmark binary drives both programs, so both meet the same publisher, bodies and anchor.
# Each round runs both, the order turning every round; each run prints its figures with the
# load average before and after it. Share the machine with nothing else when the figures matter.
set -eu
cd "$(dirname "$0")/../.."
ROOT=$PWD
OTHER=${1:?usage: alternate.sh OTHER [ROUNDS] [N]}
ROUNDS=${2:-5}
N=${3:-100000}
unset TARVEX_BENCH_UPLINKS
JOBS=${JOBS:-$(nproc)}
. bench/support/side_by_side.sh
build_this e2e_bench "$JOBS"

if [ -x "$OTHER/tarvex" ]; then
  OTHER_BIN=$(cd "$OTHER" && pwd)
  OTHER_NAME=$OTHER_BIN
else
  COMMIT=$(git rev-parse --verify "$OTHER^{commit}")
  OTHER_NAME="$OTHER ($(git log -1 --format=%h "$COMMIT"))"
  BUILD_OTHER=$(absolute "${BUILD_OTHER:-build-e2e-other}")
  # Exported afresh only when it names another commit, so a rerun only builds what changed.
  if [ "$(cat "$BUILD_OTHER/commit" 2>/dev/null)" != "$COMMIT" ]; then
    rm -rf "$BUILD_OTHER/src"
    mkdir -p "$BUILD_OTHER/src"
    git archive --format=tar "$COMMIT" | tar -x -C "$BUILD_OTHER/src"
    echo "$COMMIT" >"$BUILD_OTHER/commit"
  fi
  cmake -S "$BUILD_OTHER/src" -B "$BUILD_OTHER/build" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCH=OFF \
    -DTARVEX_BUILD_TESTS=OFF
  cmake --build "$BUILD_OTHER/build" -j"$JOBS" --target tarvex storax_sqlite
  OTHER_BIN=$BUILD_OTHER/build
fi

start_broker

median() {
  python3 -c 'import statistics, sys; print("%.0f" % statistics.median(map(float, sys.argv[1:])))' "$@"
}

# run SIDE ROUND: one end-to-end run of that side's program, its result in $OUT/SIDE-ROUND.json.
run() {
  local f=$OUT/$1-$2.json before
  before=$(load)
  TARVEX_BINARY_DIR=$(program_dir "$1") TARVEX_BENCH_UPLINKS=$N "$BUILD/bench/e2e/e2e_bench" --benchmark_filter=BM_EndToEnd \
    --benchmark_out="$f" --benchmark_out_format=json >"$OUT/$1-$2.curve" 2>"$OUT/$1-$2.err" ||
    { cat "$OUT/$1-$2.err"; exit 1; }
  printf 'round %2s %-5s  relay %7.0f/s  server %7.0f/s  share %5.2f  publisher %7.0f/s  uplinks/transaction %6.0f  lost %s  load %s -> %s\n' \
    "$2" "$1" "$(counter relay_per_s "$f")" "$(counter server_ul_per_s "$f")" "$(counter server_share_of_relay "$f")" \
    "$(counter publisher_per_s "$f")" "$(counter uplinks_per_transaction "$f")" "$(counter lost "$f")" "$before" "$(load)"
}

# medians SIDE: the median server rate, relay and share of that side's runs.
medians() {
  local s r l
  s=$(median $(for r in $(seq 1 "$ROUNDS"); do counter server_ul_per_s "$OUT/$1-$r.json"; done))
  r=$(median $(for r in $(seq 1 "$ROUNDS"); do counter relay_per_s "$OUT/$1-$r.json"; done))
  l=$(python3 -c 'import statistics, sys; print("%.2f" % statistics.median(map(float, sys.argv[1:])))' \
    $(for r in $(seq 1 "$ROUNDS"); do counter server_share_of_relay "$OUT/$1-$r.json"; done))
  printf '%-5s median: server %s/s  relay %s/s  share of the relay %s\n' "$1" "$s" "$r" "$l"
}

echo "== $N uplinks, $ROUNDS rounds on $(hostname), $(nproc) cores, load $(load)"
name_sides
rounds "$ROUNDS"
medians other
medians this
python3 -c 'import sys; print("this/other, server medians: %.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' \
  "$(median $(for r in $(seq 1 "$ROUNDS"); do counter server_ul_per_s "$OUT/this-$r.json"; done))" \
  "$(median $(for r in $(seq 1 "$ROUNDS"); do counter server_ul_per_s "$OUT/other-$r.json"; done))"
echo "== done, load $(load)"
