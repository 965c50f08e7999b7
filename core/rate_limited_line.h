#pragma once
// One log line about an event that may repeat thousands of times a second (a refusal, a cut):
// the first at once, then at most one per interval (RateLimitedReport), each telling how many
// happened since the line before; and the events folded after a line are told once its
// interval ends, in a line of their own, when no later event came to tell them. So every event
// is counted in some line. The owner keeps what the line says of the latest event and writes
// the line in `write(count)`. Timed on the monotonic clock; lives in the thread whose event
// loop its events come on, which also writes the folded line; never writes after it is gone.
#include "rate_limited_report.h"

#include <QSharedPointer>
#include <functional>

namespace tarvex {

class RateLimitedLine {
public:
    using Write = std::function<void(qint64 count)>;

    RateLimitedLine(qint64 intervalMs, Write write);
    ~RateLimitedLine();
    RateLimitedLine(const RateLimitedLine&) = delete;
    RateLimitedLine& operator=(const RateLimitedLine&) = delete;

    // One event now: its line is written at once when one is due, else once the interval ends.
    void event();
    // Writes the folded events' line when their interval has ended.
    void flush();

    QString tail(qint64 count, const QString& what = QString()) const { return report_.tail(count, what); }
    qint64 intervalMs() const { return report_.intervalMs(); }

private:
    void flushWhenDue();

    RateLimitedReport report_;
    Write write_;
    // How a pending flush finds this, null once it is gone. Qt's shared pointer, whose counts
    // make no virtual call: the undefined-behaviour checker verifies such a call through a pipe,
    // which it cannot open when descriptors have run out, exactly when refusals are counted.
    QSharedPointer<RateLimitedLine*> self_;
    bool flushPending_ = false;
};

} // namespace tarvex
