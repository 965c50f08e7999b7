#!/usr/bin/env bash
# One command for the unread-replies benchmark: builds in Release, starts a throwaway RabbitMQ on
# 127.0.0.1, runs unread_replies_bench against the real program (one key's 45 whole lists into
# a queue nobody reads, another key's "stats" over the broker meanwhile) and stops the broker.
#   bash bench/api_broker/unread_replies_run.sh [devices, default 100000] [seconds, default 30]
# TARVEX_BENCH_OWN_QUEUE=1 sends the lists into a queue without bounds that the benchmark
# declares itself, as a client's own queue is, instead of a guest queue the server declares.
set -eu
cd "$(dirname "$0")/../.."
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
uptime
BUILD=${BUILD_DIR:-build-pool-bench}
case "$BUILD" in /*) ;; *) BUILD=$PWD/$BUILD ;; esac
export TARVEX_BENCH_RMQ_DIR=$BUILD/bench-rabbitmq
TARVEX_BENCH_DEVICES=${1:-100000} TARVEX_BENCH_LOAD_S=${2:-30} BUILD_DIR=$BUILD exec bash bench/support/broker_bench.sh \
  build-pool-bench unread_replies_bench bench/api_broker/unread_replies_bench
