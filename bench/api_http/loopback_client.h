#pragma once
// Plain blocking HTTP/1.1 over loopback sockets for the benchmarks that drive the real program:
// a connection from a chosen address of 127.0.0.0/8 (each is another client to the server), one
// whole exchange with its status and time, and the settings file those benchmarks start the
// program with.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <vector>

class TarvexProcess;

namespace loopback {

// A connection to 127.0.0.1:`port` from 127.0.0.`from` (0: any), with a receive buffer of
// `receiveBuffer` bytes (0: the system's). Ends the benchmark when it cannot connect, but with
// `timeoutMs` (0: none) on its sends, receives and the connect: then -1 when it timed out.
int connectTo(quint16 port, int receiveBuffer = 0, int from = 0, int timeoutMs = 0);
// Sends all of `bytes`; false when the server closed first.
bool sendAll(int fd, const QByteArray& bytes);

struct Exchange {
    int status = 0;       // 0: no reply (closed, reset)
    qint64 bodyBytes = 0; // as received
    double ms = 0;        // from connect to the last byte
};
// One request on a fresh connection from 127.0.0.`from`, read to the end of its reply; with
// `timeoutMs` (0: none), given up (status 0) once that has passed.
Exchange exchange(quint16 port, const QByteArray& request, int from = 0, int timeoutMs = 0);
// The status of the reply that begins on `fd` (read without taking it), 0 when none came yet.
int peekStatus(int fd);

// The `p`-th percentile of `values` (0 when there are none).
double percentile(std::vector<double> values, int p);

// A settings file for the program in `dir`, logs there, HTTP on any free port, the station link
// and command API on the run script's broker (TARVEX_BENCH_AMQP_URL) under names made from
// `tag`; `general` is added to [GENERAL_SETTINGS] as it is ("KEY=value" lines). Ends the
// benchmark when it is not run through its script.
QString iniText(const QString& dir, const QString& tag, const QString& general = {});
// Starts `server` and returns the port its HTTP API listens on; ends the benchmark when it does
// not listen.
quint16 startListening(TarvexProcess& server);

} // namespace loopback
