#!/usr/bin/env bash
# "stats" while one address downloads a 50 MB static file four times at once: builds in Release,
# starts a throwaway RabbitMQ on 127.0.0.1, runs bench/api_http/static_file_bench against the
# real program and stops the broker.
#   bash bench/api_http/static_file_run.sh [seconds per phase, default 10]
set -eu
cd "$(dirname "$0")/../.."
exec bash bench/support/broker_bench.sh build-http-bench http_static_file_bench \
  bench/api_http/http_static_file_bench "$@"
