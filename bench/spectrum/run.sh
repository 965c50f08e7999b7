#!/usr/bin/env bash
# One command for the spectrum relay benchmarks: builds them (Release, benchmarks on), starts a
# throwaway RabbitMQ on 127.0.0.1, runs them and stops the broker.
#   bash bench/spectrum/run.sh [fanout|latency|viewer]
#     fanout   64 clients on one station, with one parameter set and with 64: station
#              requests and pushes per second
#     latency  1, 10 and 100 clients: frames per second and the relay's added latency
#     viewer   2 addresses x 32 sockets with distinct parameter sets, a viewer from a third
#              address: its frames per second (against it alone) and the station's requests
#   (fanout and latency, fanout first, when none is named)
set -eu
cd "$(dirname "$0")/../.."
ROOT=$PWD
WHICH=${1:-all}
bash scripts/deps.sh
BUILD=${BUILD_DIR:-build-spectrum-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCH=ON -DTARVEX_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target spectrum_fanout_bench spectrum_bench spectrum_viewer_bench
case "$BUILD" in /*) B=$BUILD ;; *) B=$ROOT/$BUILD ;; esac
RMQ=$B/bench-rabbitmq
bash scripts/rabbitmq_node.sh start "$RMQ"
trap 'bash scripts/rabbitmq_node.sh stop "$RMQ"' EXIT
export TARVEX_BENCH_AMQP_URL
TARVEX_BENCH_AMQP_URL=$(cat "$RMQ/url")
case "$WHICH" in
  fanout) "$B/bench/spectrum/spectrum_fanout_bench" ;;
  latency) "$B/bench/spectrum/spectrum_bench" ;;
  viewer) "$B/bench/spectrum/spectrum_viewer_bench" ;;
  all) "$B/bench/spectrum/spectrum_fanout_bench"; echo; "$B/bench/spectrum/spectrum_bench" ;;
  *) echo "usage: $0 [fanout|latency|viewer]" >&2; exit 2 ;;
esac
