#pragma once
// The log line about requests the HTTP server refuses (400, 401, 413, 431, 503) or cuts (a head
// or body too slow, a request left incomplete): a client can cause thousands a second, so they
// are counted, not written one by one. The first is written at once, then at most one line
// every interval, as the connection refusals are; each line shows the latest refusal and how
// many there were since the line before, by kind. Lives in the server's thread; its
// connections share it.
#include <QByteArray>
#include <QMap>
#include <QString>

#include "rate_limited_report.h"

namespace tarvex::http {

class RequestRefusals {
public:
    static constexpr qint64 kReportMs = 10000;

    explicit RequestRefusals(qint64 intervalMs = kReportMs) : report_(intervalMs) {}

    // A request of `peer` ("address:port") was answered `status` and its connection closed.
    void refused(const QString& peer, int status, const QByteArray& reason);
    // A connection of `peer` was cut without a reply: `what` says why ("request body ...").
    void cut(const QString& peer, const QByteArray& what);

    // Refusals and cuts counted since the server started.
    qint64 total() const { return total_; }

private:
    void count(const QString& kind, const QString& line);

    RateLimitedReport report_;
    QMap<QString, qint64> sinceLine_; // by kind ("400", "cut"), since the last line
    qint64 total_ = 0;
};

} // namespace tarvex::http
