#!/usr/bin/env bash
# Another address's commands while fifteen addresses fill both rooms of request bodies at the
# minimum rate (four large bodies, 512 small ones kept open, three taking the last bytes): builds
# in Release, starts a throwaway RabbitMQ on 127.0.0.1, runs bench/api_http/held_bodies_bench
# against the real program and stops the broker.
#   bash bench/api_http/held_bodies_run.sh [seconds, default 30]
# Goal: every 4 KiB POST of the other address answered 200 within 5 s.
set -eu
cd "$(dirname "$0")/../.."
exec bash bench/support/broker_bench.sh build-http-bench http_held_bodies_bench \
  bench/api_http/http_held_bodies_bench "$@"
