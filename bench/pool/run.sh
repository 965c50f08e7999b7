#!/usr/bin/env bash
# One command per benchmark of the command pool: builds with the benchmarks on, starts a
# throwaway RabbitMQ on 127.0.0.1, runs the benchmark against the real program and stops the
# broker.
#   bash bench/pool/run.sh lone       a client alone: its device page over HTTP (wrk, 16 and 64
#                                     connections) and the broker, against the uncapped pool
#   bash bench/pool/run.sh addresses  one key's device page from 400 addresses, another's "stats"
#   bash bench/pool/run.sh flood      50,000 requests of 20 KB under fresh keys while the pool is
#                                     busy: the server's memory and another's "stats"
#   bash bench/pool/run.sh heavy      3 heavy keys x 12 whole lists in flight on both roads (6 over
#                                     the broker, 6 over HTTP): another key's "stats" worst
#   bash bench/pool/run.sh turns      3,000 writes of 1,000 devices kept outstanding under fresh first
#                                     keys, then 32 keys x 1,000-device arrays: an honest client's
#                                     1-device write and another key's "stats" on both roads, a
#                                     station's uplinks stored, memory; then the main log's growth
#                                     under 4 keys' arrays at INFORM
# TARVEX_BENCH_DEVICES (default 100000), TARVEX_BENCH_LOAD_S, TARVEX_BENCH_ADDRESSES (400),
# TARVEX_BENCH_FLOOD (50000) and TARVEX_BENCH_PIPELINE (3000) change the sizes; TARVEX_BENCH_GENERAL_SETTINGS="KEY=value;..." adds
# settings of [GENERAL_SETTINGS].
set -eu
cd "$(dirname "$0")/../.."
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
case "${1:-}" in
  lone) BENCH=lone_client_bench; bash bench/support/need_wrk.sh ;;
  addresses) BENCH=many_addresses_bench ;;
  flood) BENCH=fresh_key_flood_bench ;;
  heavy) BENCH=heavy_keys_bench ;;
  turns) BENCH=client_turns_bench ;;
  *) echo "usage: $0 lone|addresses|flood|heavy|turns" >&2; exit 2 ;;
esac
uptime
exec bash bench/support/broker_bench.sh build-pool-bench "$BENCH" "bench/pool/$BENCH"
