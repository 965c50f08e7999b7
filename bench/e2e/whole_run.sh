#!/usr/bin/env bash
# One command for the whole-server benchmark: builds with the benchmarks on, starts a
# throwaway RabbitMQ on 127.0.0.1, runs whole_server_bench against the real program (uplinks
# into SQLite and out to API clients' queues beside the broker's raw relay, paced latency, HTTP
# while uplinks flow) and stops the broker.
#   bash bench/e2e/whole_run.sh [N uplinks, default 100000] [seconds of each paced part, default 10] [their rate, default 10000]
set -eu
cd "$(dirname "$0")/../.."
bash bench/support/need_wrk.sh
uptime
TARVEX_BENCH_UPLINKS=${1:-100000} TARVEX_BENCH_PACED_S=${2:-10} TARVEX_BENCH_PACED_RATE=${3:-10000} exec bash bench/support/broker_bench.sh \
  build-e2e-bench whole_server_bench bench/e2e/whole_server_bench
