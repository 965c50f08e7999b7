#pragma once
// Pieces shared by the command-API benchmarks: a load client that keeps a number of requests
// in flight through a broker and times each round trip, and an echo that answers requests
// through the same broker and transport classes without dispatching anything (the anchor).
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "rabbit_man_dl.h"
#include "rabbit_man_ul.h"

class DBMan;
class VantriMan;
class environment;
class rabbit_api_man;

namespace roundtrip {

// A short random text for broker names of one run.
QString tag();
// The harness broker's URL from TARVEX_TEST_AMQP_URL, with the process set up as the server
// sets up its command side (meta types, a pool of 4); empty, with a message, when unset.
QString benchBrokerUrl();
// Processes events until done() or `ms` have passed; returns done().
bool waitFor(const std::function<bool()>& done, int ms);
// Peak resident memory of this process, in kB.
long peakRssKb();
// A settings file in `dir` (errors-only log there, the database there, the storage plugin
// from TARVEX_BINARY_DIR or the current directory), installed as the settings object.
environment* initSettings(const QTemporaryDir& dir);

// One kind of request a command benchmark measures: at this depth, after a warm-up.
struct Kind {
    const char* name;
    QJsonObject request;
    int inFlight;
    int warmUp;
    int measured;
};

struct Result {
    double perSecond = 0;
    double p50 = 0;
    double p99 = 0;
    int replies = 0;
};

// One kind's figures through the same broker: the echo's (the transport's share) and the
// command API's.
struct Sides {
    Result echo;
    Result commands;
};

// Answers every request under its "sender" with {"cmd_id", "msg_type": "response", "data"},
// `data` being whatever the benchmark sets (the reply it compares with).
class Echo : public QObject {
public:
    Echo(const QString& url, const QString& exchange, const QString& queue, const QString& key);
    QJsonValue data = QJsonObject();
    // The size of {"data": data}, compact: what the reply carries beside its envelope.
    int dataBytes() const;
    rabbit_man_ul in;
    rabbit_man_dl out;
};

// Keeps `inFlight` requests out, each sent again as soon as its reply is in; the first
// `warmUp` replies are not timed. Lives in a thread of its own.
class Client : public QObject {
public:
    Client(const QString& url, const QString& exchange, const QString& replyKey);

    bool ready() const { return in.isConsuming() && out.isConnected(); }
    // Any thread: `finished` is false from now until the run's last reply is in; the run
    // itself starts in the client's thread. `request` is sent with "cmd_id" and "sender" set.
    void start(const QString& requestKey, const QJsonObject& request, int inFlight, int warmUp, int measured);
    Result result() const;

    std::atomic<bool> finished{false};

private:
    void run(const QString& requestKey, const QJsonObject& request, int inFlight, int warmUp, int measured);
    void send();
    void replied(const QJsonObject& reply);

    rabbit_man_ul in;
    rabbit_man_dl out;
    QString exchange_;
    QString replyKey_;
    QString key_;
    QJsonObject request_;
    int warmUp_ = 0;
    int measured_ = 0;
    QHash<QString, QElapsedTimer> sent_;
    std::vector<double> latencies_;
    QElapsedTimer measuredTimer_;
    qint64 measuredMs_ = 0;
    int answered_ = 0;
    int next_ = 0;
};

// A command-API connection and an echo on "amq.topic" under names of one run, and the load
// client in a thread of its own: runs go to either, one after the other.
class CommandRig {
public:
    enum class Target { echo, commands };

    CommandRig(const QString& url, std::shared_ptr<VantriMan> engine, std::shared_ptr<DBMan> storage);
    ~CommandRig();

    // Waits until the connection, the echo and the client consume; false, said on stderr, when
    // they did not.
    bool ready();
    // One run; empty when it did not finish within `longestMs`.
    std::optional<Result> run(Target target, const QJsonObject& request, int inFlight, int warmUp, int measured,
                              qint64 longestMs);
    // The kind on the echo, then on the command API; empty, said on stderr, when either did not
    // finish within `longestMs`.
    std::optional<Sides> runBoth(const Kind& kind, qint64 longestMs);
    Echo& echo() { return *echo_; }

private:
    QString tag_;
    std::unique_ptr<rabbit_api_man> commands_;
    std::unique_ptr<Echo> echo_;
    QThread clientThread_;
    QObject clientAnchor_;  // lives in clientThread_: builds and deletes the client there
    Client* client_ = nullptr;
};

} // namespace roundtrip
