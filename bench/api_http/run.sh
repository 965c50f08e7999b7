#!/usr/bin/env bash
# HTTP server benchmark: wrk with 64 connections against the fixed-JSON route of the server
# layer (one thread), side by side with a minimal single-threaded C server over the same parser
# (reference_server.c: one epoll loop, the same reply), built in the same run. Reports requests
# per second, p99 latency and the peak resident memory of each server process.
#   bash bench/api_http/run.sh        (DURATION=10s ROUNDS=2 CONNECTIONS=64 to change)
set -eu
cd "$(dirname "$0")/../.."
ROOT=$PWD
bash scripts/deps.sh
bash bench/support/need_wrk.sh
BUILD=${BUILD_DIR:-build-http-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCH=ON -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target http_bench_server http_reference_server >/dev/null
case "$BUILD" in /*) B=$BUILD/bench/api_http ;; *) B=$ROOT/$BUILD/bench/api_http ;; esac

DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-2}
CONNECTIONS=${CONNECTIONS:-64}
WORK=$(mktemp -d)
SERVER_PID=""
trap '[ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null; rm -rf "$WORK"' EXIT

# The server gets one core, wrk two others, when there are enough.
PIN_SERVER=(); PIN_WRK=()
if [ "$(nproc)" -ge 4 ] && command -v taskset >/dev/null; then
  PIN_SERVER=(taskset -c 1); PIN_WRK=(taskset -c 2,3)
fi

# run_one NAME COMMAND...: starts the server, checks its reply, runs wrk, prints one line.
run_one() {
  local name=$1; shift
  "${PIN_SERVER[@]}" "$@" > "$WORK/port" &
  SERVER_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
  local port; port=$(head -1 "$WORK/port")
  local url="http://127.0.0.1:$port/json"
  curl -sS --fail "$url" | cmp -s - "$WORK/expected" || { echo "$name: wrong reply"; exit 1; }
  "${PIN_WRK[@]}" wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --latency "$url" > "$WORK/wrk"
  grep -q "Non-2xx" "$WORK/wrk" && { echo "$name: non-2xx replies"; cat "$WORK/wrk"; exit 1; }
  local rps p99 hwm
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk")
  hwm=$(awk '/^VmHWM:/ {print $2 " " $3}' "/proc/$SERVER_PID/status")
  kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""
  printf '%-34s %12s req/s   p99 %9s   peak RSS %s\n' "$name" "$rps" "$p99" "$hwm"
}

# The reply both servers must give (the body of bench_reply.h).
"$B/http_reference_server" 0 > "$WORK/port" &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
curl -sS "http://127.0.0.1:$(head -1 "$WORK/port")/json" > "$WORK/expected"
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""

echo "wrk -t2 -c$CONNECTIONS -d$DURATION, fixed JSON reply of $(wc -c < "$WORK/expected") bytes, loopback"
for round in $(seq "$ROUNDS"); do
  echo "round $round"
  run_one "reference (C, epoll, http-parser)" "$B/http_reference_server" 0
  run_one "server layer (reply on end)" "$B/http_bench_server" 0
  run_one "server layer (reply a turn later)" "$B/http_bench_server" 0 deferred
done
