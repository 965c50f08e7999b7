#!/usr/bin/env bash
# One command for the access-change benchmark: builds with the benchmarks on, starts a throwaway
# RabbitMQ on 127.0.0.1, runs access_change_bench against the real program (clients moving keys
# between devices while others send downlinks: from a "clients" answer to the first "dl" the
# change shows in) and stops the broker.
#   bash bench/e2e/access_run.sh [changers, default 64] [senders, default 64] [seconds, default 10]
set -eu
cd "$(dirname "$0")/../.."
uptime
TARVEX_BENCH_CHANGERS=${1:-64} TARVEX_BENCH_SENDERS=${2:-64} TARVEX_BENCH_ACCESS_S=${3:-10} exec bash \
  bench/support/broker_bench.sh build-e2e-bench access_change_bench bench/e2e/access_change_bench
