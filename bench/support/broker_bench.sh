#!/usr/bin/env bash
# Shared by the benchmarks that run the real program against a throwaway broker: builds the
# program, its plugin and the benchmark TARGET in Release (in BUILD_DIR, default DEFAULT_BUILD),
# starts a RabbitMQ on 127.0.0.1, runs the benchmark binary (PATH_IN_BUILD, with the remaining
# arguments) with TARVEX_BENCH_AMQP_URL and TARVEX_BINARY_DIR set, and stops the broker.
#   bash bench/support/broker_bench.sh DEFAULT_BUILD TARGET PATH_IN_BUILD [ARGS...]
set -eu
DEFAULT_BUILD=$1 TARGET=$2 BINARY=$3
shift 3
cd "$(dirname "$0")/../.."
ROOT=$PWD
bash scripts/deps.sh
BUILD=${BUILD_DIR:-$DEFAULT_BUILD}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCH=ON -DTARVEX_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target "$TARGET" tarvex storax_sqlite
case "$BUILD" in /*) B=$BUILD ;; *) B=$ROOT/$BUILD ;; esac
RMQ=$B/bench-rabbitmq
bash scripts/rabbitmq_node.sh start "$RMQ"
trap 'bash scripts/rabbitmq_node.sh stop "$RMQ"' EXIT
TARVEX_BENCH_AMQP_URL=$(cat "$RMQ/url") TARVEX_BINARY_DIR=$B "$B/$BINARY" "$@"
