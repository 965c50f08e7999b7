#!/usr/bin/env bash
# One command for the end-to-end benchmark: builds with the benchmarks on, starts a throwaway
# RabbitMQ on 127.0.0.1, runs bench/e2e against the real program and stops the broker.
#   bash bench/e2e/run.sh [N uplinks, default 100000]
set -eu
cd "$(dirname "$0")/../.."
TARVEX_BENCH_UPLINKS=${1:-100000} exec bash bench/support/broker_bench.sh build-e2e-bench e2e_bench bench/e2e/e2e_bench
