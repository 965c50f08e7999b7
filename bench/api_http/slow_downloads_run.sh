#!/usr/bin/env bash
# Slow downloads of a 50 MB static file from 16 addresses x 64 connections under an open-file
# limit of 2,048, while another address asks "stats": builds in Release, starts a throwaway
# RabbitMQ on 127.0.0.1, runs bench/api_http/slow_downloads_bench against the real program and
# stops the broker.
#   bash bench/api_http/slow_downloads_run.sh [seconds, default 30]
# Goal: the server alive, "stats" answered 200 within 2 s in at least 90% of tries, and a whole
# download from that address afterwards.
set -eu
cd "$(dirname "$0")/../.."
exec bash bench/support/broker_bench.sh build-http-bench http_slow_downloads_bench \
  bench/api_http/http_slow_downloads_bench "$@"
