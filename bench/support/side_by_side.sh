# Sourced, from the tree's root, by the benchmarks that measure this tree's program beside
# another build's in one sitting (bench/e2e/writes_run.sh, bench/e2e/alternate.sh): this tree's
# build, a throwaway broker for the sitting, the load average, the reader of the JSON counters
# and the rounds that alternate the two sides, so that neither side always runs first.
# The sourcing script sets ROOT (the tree) and OTHER_BIN (the other build's program folder, or
# empty for this tree alone), and defines `run SIDE ROUND` (SIDE: this or other).

# absolute PATH: PATH taken from the tree's root unless it is absolute.
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$ROOT/$1" ;; esac; }

# build_this TARGET JOBS: the Debian packages, then this tree in Release with the benchmarks on,
# in BUILD (BUILD_DIR, default build-e2e-bench): TARGET, the program and its plugin.
build_this() {
  bash scripts/deps.sh
  BUILD=$(absolute "${BUILD_DIR:-build-e2e-bench}")
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCH=ON -DTARVEX_BUILD_TESTS=OFF
  cmake --build "$BUILD" -j"$2" --target "$1" tarvex storax_sqlite
}

# start_broker: a RabbitMQ on 127.0.0.1 for the sitting, its URL exported as
# TARVEX_BENCH_AMQP_URL, and OUT, a folder for the runs' results; both go when the script exits.
start_broker() {
  RMQ=$BUILD/bench-rabbitmq
  bash scripts/rabbitmq_node.sh start "$RMQ"
  OUT=$(mktemp -d)
  trap 'bash scripts/rabbitmq_node.sh stop "$RMQ"; rm -rf "$OUT"' EXIT
  TARVEX_BENCH_AMQP_URL=$(cat "$RMQ/url")
  export TARVEX_BENCH_AMQP_URL
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

# counter NAME FILE [DECIMALS]: one counter of a Google Benchmark JSON result, as it stands or
# with DECIMALS decimals.
counter() {
  python3 -c 'import json, sys
v = json.load(open(sys.argv[2]))["benchmarks"][0].get(sys.argv[1], 0)
print(v if len(sys.argv) < 4 else "%.*f" % (int(sys.argv[3]), v))' "$@"
}

# program_dir SIDE: the folder of that side's program and plugin.
program_dir() { if [ "$1" = this ]; then echo "$BUILD"; else echo "$OTHER_BIN"; fi; }

# name_sides: the lines that say which programs the sitting compares.
name_sides() {
  echo "   this:  $ROOT ($(git log -1 --format=%h)$(git diff --quiet HEAD || echo ', with changes'))"
  if [ -n "$OTHER_BIN" ]; then echo "   other: ${OTHER_NAME:-$OTHER_BIN}"; fi
}

# rounds ROUNDS: `run` of this side alone when there is no other, else of both, other first in
# odd rounds and this first in even ones.
rounds() {
  local r
  for r in $(seq 1 "$1"); do
    if [ -z "$OTHER_BIN" ]; then run this "$r"
    elif [ $((r % 2)) -eq 1 ]; then run other "$r"; run this "$r"
    else run this "$r"; run other "$r"; fi
  done
}
