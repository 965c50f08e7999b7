#!/usr/bin/env bash
# One command for the per-client publishing benchmark: builds with the benchmarks on, starts a
# throwaway RabbitMQ on 127.0.0.1, runs bench/client_feed against the real program and stops
# the broker.
#   bash bench/client_feed/run.sh [N uplinks, default 100000]
set -eu
cd "$(dirname "$0")/../.."
TARVEX_BENCH_UPLINKS=${1:-100000} exec bash bench/support/broker_bench.sh build-feed-bench client_feed_bench \
  bench/client_feed/client_feed_bench
