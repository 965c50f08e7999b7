#!/usr/bin/env bash
# HTTP API benchmark, in one run against one server (api_bench_server.cpp): wrk on "stats", on a
# device page (320 of 100,000 stored devices) and on a static file (16 kB). Reports requests per
# second and p99 latency of each, and the goals: "stats" at least 50% of the static file's rate;
# p99 of the device page under 20 ms at 64 connections.
#   bash bench/api_http/api_run.sh     (DURATION=10s CONNECTIONS=64 TARVEX_BENCH_DEVICES=N to change;
#                                       TARVEX_BENCH_LOG_LEVEL=ERROR drops the per-request log line)
set -eu
cd "$(dirname "$0")/../.."
ROOT=$PWD
bash scripts/deps.sh
bash bench/support/need_wrk.sh
BUILD=${BUILD_DIR:-build-http-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCH=ON -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target http_api_bench_server storax_sqlite >/dev/null
case "$BUILD" in /*) B=$BUILD ;; *) B=$ROOT/$BUILD ;; esac

DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
WORK=$(mktemp -d)
SERVER_PID=""
trap '[ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null; rm -rf "$WORK"' EXIT

PIN_SERVER=(); PIN_WRK=()
if [ "$(nproc)" -ge 8 ] && command -v taskset >/dev/null; then
  PIN_SERVER=(taskset -c 1-5); PIN_WRK=(taskset -c 6,7)
fi

TARVEX_BINARY_DIR=$B "${PIN_SERVER[@]}" "$B/bench/api_http/http_api_bench_server" "$WORK" > "$WORK/port" &
SERVER_PID=$!
for _ in $(seq 1200); do [ -s "$WORK/port" ] && break; kill -0 "$SERVER_PID" || exit 1; sleep 0.25; done
PORT=$(head -1 "$WORK/port")
BASE="http://127.0.0.1:$PORT"

# p99 of wrk ("850.00us", "12.34ms", "1.02s") in ms.
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[0-9]s$/ && v !~ /ms$/) n *= 1000; printf "%.2f", n }'; }

run_one() {
  local name=$1 path=$2
  curl -sS --fail -o /dev/null "$BASE$path" || { echo "$name: no 200 from $path"; exit 1; }
  "${PIN_WRK[@]}" wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --latency "$BASE$path" > "$WORK/wrk"
  if grep -q "Non-2xx" "$WORK/wrk"; then echo "$name: non-2xx replies"; cat "$WORK/wrk"; exit 1; fi
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$WORK/wrk")")
  printf '%-28s %12s req/s   p99 %8s ms\n' "$name" "$rps" "$p99"
  eval "RPS_$3=$rps; P99_$3=$p99"
}

echo "wrk -t2 -c$CONNECTIONS -d$DURATION, loopback, ${TARVEX_BENCH_DEVICES:-100000} devices stored"
run_one "static file (16 kB)" "/app.js" static
run_one "stats" "/api/stats" stats
run_one "device page of 320" "/api/device?api_key=bench-admin" device
awk -v s="$RPS_stats" -v f="$RPS_static" -v p="$P99_device" 'BEGIN {
  r = s / f * 100
  printf "goal \"stats\" >= 50%% of static file rate: %.0f%% (%s)\n", r, (r >= 50 ? "met" : "NOT met")
  printf "goal device page p99 < 20 ms at 64 connections: %.2f ms (%s)\n", p, (p < 20 ? "met" : "NOT met")
}'
