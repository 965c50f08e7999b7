#!/usr/bin/env bash
# One command for the instances benchmark: builds with the benchmarks on, starts a throwaway
# RabbitMQ on 127.0.0.1, runs instances_bench (uplinks into one SQLite file by one instance,
# then by two instances on the same file, each taking its own devices; goal: two at least 1.5
# times one) and stops the broker.
#   bash bench/e2e/instances_run.sh [N uplinks, default 100000]
set -eu
cd "$(dirname "$0")/../.."
uptime
TARVEX_BENCH_UPLINKS=${1:-100000} exec bash bench/support/broker_bench.sh \
  build-e2e-bench instances_bench bench/e2e/instances_bench
