#!/usr/bin/env bash
# One command for the spectrum relay benchmark: builds it (Release, benchmarks on), starts a
# throwaway RabbitMQ on 127.0.0.1, runs bench/spectrum and stops the broker.
#   bash bench/spectrum/run.sh
set -eu
cd "$(dirname "$0")/../.."
ROOT=$PWD
bash scripts/deps.sh
BUILD=${BUILD_DIR:-build-spectrum-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCH=ON -DTARVEX_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target spectrum_bench
case "$BUILD" in /*) B=$BUILD ;; *) B=$ROOT/$BUILD ;; esac
RMQ=$B/bench-rabbitmq
bash scripts/rabbitmq_node.sh start "$RMQ"
trap 'bash scripts/rabbitmq_node.sh stop "$RMQ"' EXIT
TARVEX_BENCH_AMQP_URL=$(cat "$RMQ/url") "$B/bench/spectrum/spectrum_bench"
