#pragma once
// What the relay's connection benchmarks share (handshakes_bench, floods_bench): the real
// program with its relay (and HTTP API) in a directory of its own, honest clients (TLS
// WebSockets through the tests' crowd client, HTTP requests on plain sockets) and the flooding
// clients (bare or trickling TCP connections, opened again when closed), all on loopback
// addresses of their own, and the server's CPU time and descriptors.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

#include "tarvex_process.h"

// TLS WebSockets of one address through the tests' crowd client (python3-websockets), one line
// per command.
class Crowd {
public:
    Crowd(quint16 port, const char* address, int count);
    ~Crowd();
    int opened() const { return opened_; }
    int openNow();
    // The milliseconds one more took to open, -1 when it failed.
    int openOne();

private:
    QString ask(const char* command, const char* prefix);
    QString answer(const char* prefix);

    QProcess proc_;
    int opened_ = 0;
};

// A non-blocking TCP connection from `from` to 127.0.0.1:`port` on its way; -1 when none could
// be started.
int connectFrom(const QString& from, quint16 port);

// Connections that the server closes are opened again at once, from the same address; each new
// one is given `first` once connected and then `trickle` every `everyMs` (none when empty). On
// a thread of its own.
class Reopening {
public:
    Reopening(quint16 port, std::vector<QString> from, QByteArray first, QByteArray trickle, int everyMs);
    ~Reopening();
    qint64 reopened() const { return reopened_; }
    // Connections established now.
    int connected() const { return connected_; }

private:
    void run();

    const quint16 port_;
    const std::vector<QString> from_;
    const QByteArray first_;
    const QByteArray trickle_;
    const int everyMs_;
    std::atomic<bool> done_{false};
    std::atomic<qint64> reopened_{0};
    std::atomic<int> connected_{0};
    std::thread thread_;
};

// `count` addresses from 127.0.`firstBlock`.1 on, 250 to a block.
std::vector<QString> loopbackAddresses(int count, int firstBlock);

// A request for "/api/stats" on a new connection from `from`: the milliseconds until its status
// line came, -1 when none came within `timeoutMs` or it was no 200.
int statsRequest(const QString& from, quint16 port, int timeoutMs);

int descriptorsOf(qint64 pid);
// User and system time of a process, in seconds.
double cpuSeconds(qint64 pid);
quint16 freePort();

// The program with its relay (TLS, a certificate made by openssl) and its HTTP API, started in a
// directory of its own under an open-file limit of `fileLimit` when given.
struct RelayServer {
    explicit RelayServer(int fileLimit = 0);
    QTemporaryDir dir;
    const quint16 port;
    TarvexProcess server;
    quint16 httpPort = 0;
};
