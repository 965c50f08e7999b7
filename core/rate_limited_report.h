#pragma once
// When to write the log line about an event that may repeat thousands of times a second (a
// refused connection under attack): the first at once, then at most one per interval, each
// telling how many happened since the line before; what was folded after a line is due once
// that line's interval ends, even when no later event comes (flush). Counts only; the caller
// writes the line (rate_limited_line.h writes the folded one on time).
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
        return due(nowMs) ? take(nowMs) : 0;
    }

    // The events folded since the last line, once its interval has ended at `nowMs`: how many
    // the line due now reports, or 0 when none is due.
    qint64 flush(qint64 nowMs) { return unreported_ > 0 && due(nowMs) ? take(nowMs) : 0; }
    // Milliseconds from `nowMs` until the folded events are due (0: now); -1 when none is folded.
    qint64 msUntilFlush(qint64 nowMs) const
    {
        if (unreported_ == 0)
            return -1;
        return due(nowMs) ? 0 : intervalMs_ - (nowMs - lastLineMs_);
    }
    qint64 folded() const { return unreported_; }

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
    bool due(qint64 nowMs) const { return !reportedOnce_ || nowMs - lastLineMs_ >= intervalMs_; }
    qint64 take(qint64 nowMs)
    {
        reportedOnce_ = true;
        lastLineMs_ = nowMs;
        const qint64 n = unreported_;
        unreported_ = 0;
        return n;
    }

    const qint64 intervalMs_;
    bool reportedOnce_ = false;
    qint64 lastLineMs_ = 0;
    qint64 unreported_ = 0;
};

} // namespace tarvex
