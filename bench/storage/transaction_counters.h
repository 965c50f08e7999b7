#pragma once
// What the storage benchmarks report of a run of equal transactions, so the writer's and the
// worker's figures line up name for name; `rate_name` says whose rate it is.
#include <benchmark/benchmark.h>

#include <QtGlobal>

inline void reportTransactions(benchmark::State& state, qint64 stored, qint64 transactions, qint64 per_transaction,
                               qint64 wall_ns, const char* rate_name)
{
    const double uplinks = double(state.iterations() * transactions * per_transaction);
    state.counters["stored_before"] = double(stored);
    state.counters["uplinks_per_transaction"] = double(per_transaction);
    state.counters["transactions"] = double(state.iterations() * transactions);
    state.counters["uplinks"] = uplinks;
    state.counters[rate_name] = uplinks / (double(wall_ns) / 1e9);
}
