#!/usr/bin/env bash
# Floods of connections in their handshakes against the real program, its relay and its HTTP
# API: builds in Release, starts a throwaway RabbitMQ on 127.0.0.1, runs
# bench/spectrum/floods_bench and stops the broker. Needs prlimit, openssl and python3-websockets
# (scripts/deps.sh installs them).
#   bash bench/spectrum/floods_run.sh                 all four sittings below, one after another
#   bash bench/spectrum/floods_run.sh held [rounds]    250 addresses x 4 relay handshakes that
#       never end, open-file limit 1,024 (goal: HTTP and relay newcomers of another address
#       answered within 1 s, 18 of 18)
#   bash bench/spectrum/floods_run.sh trickle [rounds] 950 addresses trickling an HTTP head, one
#       byte per 2 s, open-file limit 1,024 (the same goal)
#   bash bench/spectrum/floods_run.sh junk ADDRESSES [seconds]   ADDRESSES x 16 TLS connections
#       sending header lines that never end (goal, with 3 and with 30: every honest handshake
#       within 0.5 s, the flood costing at most a quarter of a core)
set -eu
cd "$(dirname "$0")/../.."
exec bash bench/support/broker_bench.sh build-spectrum-bench spectrum_floods_bench \
  bench/spectrum/spectrum_floods_bench "$@"
