#pragma once
// The relay's lines about subscriptions it ignores (no such station) or changes (frame rate or
// points out of bounds). One client can send thousands a second, so each kind is written at most
// once every kReportMs, the first at once, each line counting the subscriptions since the line
// before, those folded told when the interval ends, as the connection refusals are. Lives in
// the relay's thread.
#include "rate_limited_line.h"

#include <QString>
#include <QStringList>

class subscription_notices {
public:
    static constexpr qint64 kReportMs = 10000;

    subscription_notices();
    void unknownStation(const QString& address, const QString& station);
    void keptWithinLimits(const QString& address, const QString& station, const QStringList& changes);

private:
    QString lastUnknown_; // the latest line of each kind, without its tail
    QString lastChanged_;
    tarvex::RateLimitedLine unknown_;
    tarvex::RateLimitedLine changed_;
};
