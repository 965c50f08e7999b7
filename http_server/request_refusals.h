#pragma once
// The log lines about requests the HTTP server refuses (400, 401, 413, 431, 503) and about
// connections it cuts (a head or body too slow, a request left incomplete): a client can cause
// thousands a second, so they are counted, not written one by one. Refusals and cuts have a
// line each: the first at once, then at most one every interval, as the connection refusals
// are; each line shows the latest and how many there were since the line before (refusals by
// status), and those folded after a line are told when its interval ends though no later one
// comes (RateLimitedLine). Lives in the server's thread; its connections share it.
#include <QByteArray>
#include <QMap>
#include <QString>

#include "rate_limited_line.h"

namespace tarvex::http {

class RequestRefusals {
public:
    static constexpr qint64 kReportMs = 10000;

    explicit RequestRefusals(qint64 intervalMs = kReportMs);

    // A request of `peer` ("address:port") was answered `status` and its connection closed.
    void refused(const QString& peer, int status, const QByteArray& reason);
    // A connection of `peer` was cut without a reply: `what` says why ("request body ...").
    void cut(const QString& peer, const QByteArray& what);

    // Refusals and cuts counted since the server started.
    qint64 total() const { return total_; }

private:
    void writeRefusals(qint64 count);
    void writeCuts(qint64 count);

    RateLimitedLine refusals_;
    RateLimitedLine cuts_;
    QMap<int, qint64> byStatus_; // refusals since the last line
    QString lastRefusal_;        // the latest refusal, as its line tells it
    QString lastCut_;
    qint64 total_ = 0;
};

} // namespace tarvex::http
