#!/usr/bin/env bash
# Connections in their handshakes beside finished ones on the relay of the real program: builds
# in Release, starts a throwaway RabbitMQ on 127.0.0.1, runs bench/spectrum/handshakes_bench and
# stops the broker.
#   bash bench/spectrum/handshakes_run.sh churn [seconds]   300 addresses churning bare TCP
#       connections beside a NAT's 32 WebSockets, open-file limit 1,024 (goal: 32 of 32 kept,
#       a new one within 2 s)
#   bash bench/spectrum/handshakes_run.sh heads [seconds]   64 connections of one address
#       sending TLS heads that never end (goal: another address's handshake within 0.5 s)
set -eu
cd "$(dirname "$0")/../.."
exec bash bench/support/broker_bench.sh build-spectrum-bench spectrum_handshakes_bench \
  bench/spectrum/spectrum_handshakes_bench "$@"
