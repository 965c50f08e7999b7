#!/usr/bin/env bash
# An honest 60 MiB POST while forty addresses keep the large room of request bodies full with
# bodies they trickle at about 20 KiB/s (reopened when the server ends them), and another
# address's small POSTs and stats meanwhile: builds in Release, starts a throwaway RabbitMQ on
# 127.0.0.1, runs bench/api_http/held_bodies_trickled_bench against the real program and stops
# the broker.
#   bash bench/api_http/held_bodies_trickled_run.sh [large posts, default 5]
# Goal: at least 4 of 5 large POSTs answered 200; every small POST and stats within 5 s.
set -eu
cd "$(dirname "$0")/../.."
exec bash bench/support/broker_bench.sh build-http-bench http_held_bodies_trickled_bench \
  bench/api_http/http_held_bodies_trickled_bench "$@"
