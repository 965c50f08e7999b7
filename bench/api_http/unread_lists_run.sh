#!/usr/bin/env bash
# The whole program's memory while connections (12 from one address by default) each ask for a
# large device list and read nothing: builds in Release, starts a throwaway RabbitMQ on
# 127.0.0.1, runs bench/api_http/unread_lists_bench against the real program and stops the broker.
#   bash bench/api_http/unread_lists_run.sh [connections] [devices] [stations per device] [addresses]
# The ceiling of unread replies of all clients (goal: at most 1 GB above idle at peak, within
# 300 MB 5 s after the connections closed, the one list read as fast as before):
#   bash bench/api_http/unread_lists_run.sh 24 4600 40 24
# Slow readers holding the room while another address reads pages of 10,000 devices at full speed
# (goal: from 30 s on every page answered 200 whole; at most 1 GB above idle):
#   bash bench/api_http/unread_lists_run.sh slow-readers [devices, default 100000] [seconds, default 60]
# Readers taking a whole list of 50,000 devices (about 69 MB) at 20 KiB/s, above the minimum rate,
# with the system's receive buffer and with 16 KiB (goal: never cut; about an hour):
#   bash bench/api_http/unread_lists_run.sh paced-readers [devices] [bytes per second] [readers of each]
set -eu
cd "$(dirname "$0")/../.."
exec bash bench/support/broker_bench.sh build-http-bench http_unread_lists_bench \
  bench/api_http/http_unread_lists_bench "$@"
