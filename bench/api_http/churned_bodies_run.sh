#!/usr/bin/env bash
# An honest 60 MiB POST at 10 MB/s while forty addresses send 5.5 MiB bodies at once and drop them
# unfinished every 2 s, then every 0.5 s: builds in Release, starts a throwaway RabbitMQ on
# 127.0.0.1, runs bench/api_http/churned_bodies_bench against the real program and stops the broker.
#   bash bench/api_http/churned_bodies_run.sh [posts per cycle, default 3]
# Goal: every large POST answered 200, 3 of 3 under each cycle.
set -eu
cd "$(dirname "$0")/../.."
exec bash bench/support/broker_bench.sh build-http-bench http_churned_bodies_bench \
  bench/api_http/http_churned_bodies_bench "$@"
