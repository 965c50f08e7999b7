#!/usr/bin/env bash
# One command for the fair-share benchmark: builds with the benchmarks on, starts a throwaway
# RabbitMQ on 127.0.0.1, runs fair_share_bench against the real program (one client keeping 12
# slow lists in flight over the broker, then over HTTP, while another asks "stats" on both
# roads) and stops the broker.
#   bash bench/pool/fair_share_run.sh [devices, default 100000] [seconds of each part, default 20]
# TARVEX_BENCH_GENERAL_SETTINGS="COMMAND_THREADS_PER_CLIENT=4" runs it against the uncapped pool.
set -eu
cd "$(dirname "$0")/../.."
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
uptime
TARVEX_BENCH_DEVICES=${1:-100000} TARVEX_BENCH_LOAD_S=${2:-20} exec bash bench/support/broker_bench.sh \
  build-pool-bench fair_share_bench bench/pool/fair_share_bench
