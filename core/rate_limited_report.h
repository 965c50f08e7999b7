#pragma once
// When to write the log line about an event that may repeat thousands of times a second (a
// refused connection under attack): the first at once, then at most one per interval, each
// telling how many happened since the line before. Counts only; the caller writes the line.
#include <QString>
#include <QtGlobal>

namespace tarvex {

class RateLimitedReport {
public:
    explicit RateLimitedReport(qint64 intervalMs) : intervalMs_(intervalMs) {}

    // Counts one event at `nowMs`. Returns how many events the line due now reports, or 0 when
    // no line is due.
    qint64 count(qint64 nowMs)
    {
        ++unreported_;
        if (reportedOnce_ && nowMs - lastLineMs_ < intervalMs_)
            return 0;
        reportedOnce_ = true;
        lastLineMs_ = nowMs;
        const qint64 n = unreported_;
        unreported_ = 0;
        return n;
    }

    qint64 intervalMs() const { return intervalMs_; }

    // The end every such line has: "; <count> <what> so since the last such line, at most one
    // line every <interval> s" (without `what` when it is empty).
    QString tail(qint64 count, const QString& what = QString()) const
    {
        return QStringLiteral("; %1%2 so since the last such line, at most one line every %3 s")
            .arg(count)
            .arg(what.isEmpty() ? QString() : QLatin1Char(' ') + what)
            .arg(intervalMs_ / 1000);
    }

private:
    const qint64 intervalMs_;
    bool reportedOnce_ = false;
    qint64 lastLineMs_ = 0;
    qint64 unreported_ = 0;
};

} // namespace tarvex
