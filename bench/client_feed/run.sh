#!/usr/bin/env bash
# One command for the per-client publishing benchmark: builds with the benchmarks on, starts a
# throwaway RabbitMQ on 127.0.0.1, runs bench/client_feed against the real program and stops
# the broker.
#   bash bench/client_feed/run.sh [N uplinks, default 100000]
set -eu
cd "$(dirname "$0")/../.."
ROOT=$PWD
bash scripts/deps.sh
BUILD=${BUILD_DIR:-build-feed-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCH=ON -DTARVEX_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target client_feed_bench tarvex storax_sqlite
case "$BUILD" in /*) B=$BUILD ;; *) B=$ROOT/$BUILD ;; esac
RMQ=$B/bench-rabbitmq
bash scripts/rabbitmq_node.sh start "$RMQ"
trap 'bash scripts/rabbitmq_node.sh stop "$RMQ"' EXIT
TARVEX_BENCH_AMQP_URL=$(cat "$RMQ/url") TARVEX_BINARY_DIR=$B TARVEX_BENCH_UPLINKS=${1:-100000} \
  "$B/bench/client_feed/client_feed_bench"
