#pragma once
// What the command pool's benchmarks share: the real tarvex program on the throwaway broker
// with N stored devices (one client each) and an administrator, and the clients that load it
// and measure it from outside: "stats" asked one at a time over the broker or over HTTP (its
// latencies), HTTP requests from a given loopback address, and the server's memory.
//
// Needs TARVEX_BENCH_AMQP_URL (a broker on 127.0.0.1), TARVEX_BINARY_DIR (where tarvex and its
// plugin are) and curl on the PATH; bench/support/broker_bench.sh sets them up.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "env_number.h"
#include "keyed_fleet.h"
#include "tarvex_process.h"

namespace poolbench {

using steady = std::chrono::steady_clock;

extern const QByteArray kApiExchange;
extern const char* const kAdminKey;

double loadAverage1();
double msSince(steady::time_point from);

// A broker request of `type` with `data` and its api key, answered to `sender`.
QByteArray command(const char* type, QJsonObject data, const QByteArray& apiKey, const QByteArray& sender,
                   const QString& id);

// The program with TARVEX_BENCH_DEVICES devices (default 100,000) and the administrator, its
// command API on the broker and HTTP on a free port; `generalSettings`: more lines of
// [GENERAL_SETTINGS], after those of TARVEX_BENCH_GENERAL_SETTINGS (settings separated by ";",
// say "COMMAND_THREADS_PER_CLIENT=4" to run a benchmark against the uncapped pool). Every reply
// queue in `replyQueues` is declared and bound to the API exchange under its own name. Ready
// once the command API answers. Servers of other `name`s run side by side: each takes its
// requests under a routing key of its own. `administrators` keys see every device
// (administratorKey(0) is kAdminKey).
class PoolServer {
public:
    PoolServer(const QString& generalSettings, const QList<QByteArray>& replyQueues, const QByteArray& name = "pool",
               int administrators = 1);
    static QByteArray administratorKey(int i);
    ~PoolServer();

    const KeyedFleet& fleet() const { return fleet_; }
    QUrl amqpUrl() const { return url_; }
    // The routing key its requests go under on kApiExchange.
    QByteArray commandKey() const { return commandKey_; }
    QString api() const; // "http://127.0.0.1:PORT/api/"
    quint16 port() const;
    qint64 pid() const { return process_->pid(); }
    QString databaseFile() const { return process_->path("tarvex.db3"); }
    QString mainLog() const { return dir_.filePath("main.log"); }
    QString protocolLog() const { return dir_.filePath("vantri.log"); }
    // The program's resident memory now, in bytes.
    qint64 residentBytes() const;

private:
    QTemporaryDir dir_;
    QUrl url_;
    QByteArray commandKey_;
    KeyedFleet fleet_;
    std::unique_ptr<TarvexProcess> process_;
    quint16 port_ = 0;
};

struct Latencies {
    std::vector<double> ms;
    long failed = 0;

    double quantile(double q) const;
    double worst() const;
    // Its worst, its median and how many, as the counters NAME_worst_ms, NAME_p50_ms, NAME_n.
    void report(benchmark::State& state, const std::string& name) const;
};

// One HTTP request with curl from `from` (a loopback address): its status and seconds.
std::pair<int, double> curl(const QString& url, const QString& from);

// Another client's "stats", one at a time with 50 ms between, until `until`: over the broker
// under `key` (replies to `replies`), over HTTP from `from`.
Latencies brokerStats(const PoolServer& server, const QByteArray& key, const QByteArray& replies,
                      steady::time_point until);
Latencies httpStats(const QString& api, const QString& from, steady::time_point until);

// The anchor of a benchmark, measured in its run before the load: another client's "stats" with
// nothing else running, for 3 s on both roads at once (over HTTP from 127.0.0.2).
struct BothRoads {
    Latencies http, broker;
};
BothRoads idleStats(const PoolServer& server, const QByteArray& key, const QByteArray& replies);

// One client keeping `inFlight` requests of `type` with `data` under `key` in flight over the
// broker while `more()`, each sent again as soon as answered; then what is still out is waited for.
struct InFlightSide {
    std::atomic<int> answered{0};
    std::atomic<long> failed{0};
    std::mutex mutex;
    Latencies times;
    void done(double ms);
};
void brokerInFlight(const PoolServer& server, const char* type, const QJsonObject& data, const QByteArray& key,
                    const QByteArray& replies, int inFlight, const std::function<bool()>& more, InFlightSide& side);
// The same over HTTP: `inFlight` connections from `from` asking `url` (with curl), each again
// as soon as answered, until `until`.
void httpInFlight(const QString& url, const QString& from, int inFlight, steady::time_point until, InFlightSide& side);

// GET `path` over one kept-alive connection from the loopback address `from`, again as soon
// as answered, until `until`; counts the replies by status.
struct LoopCounts {
    std::atomic<long> ok{0};
    std::atomic<long> other{0};
};
void httpLoop(quint16 port, const QString& from, const QByteArray& path, steady::time_point until, LoopCounts& counts);

// The largest resident memory the program reaches while it samples (every 20 ms).
class PeakMemory {
public:
    explicit PeakMemory(const PoolServer& server);
    ~PeakMemory();
    qint64 peak() const { return peak_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<qint64> peak_{0};
    std::thread sampler_;
};

} // namespace poolbench
