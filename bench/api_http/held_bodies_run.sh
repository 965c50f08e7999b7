#!/usr/bin/env bash
# Another address's commands while four addresses hold the largest request body at the minimum
# rate: builds in Release, starts a throwaway RabbitMQ on 127.0.0.1, runs
# bench/api_http/held_bodies_bench against the real program and stops the broker.
#   bash bench/api_http/held_bodies_run.sh [seconds, default 150]
# Goal: every 4 KiB POST of the other address answered 200.
set -eu
cd "$(dirname "$0")/../.."
exec bash bench/support/broker_bench.sh build-http-bench http_held_bodies_bench \
  bench/api_http/http_held_bodies_bench "$@"
