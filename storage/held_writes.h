#pragma once
// HeldWrites: the storage worker's writes in the order the engine sent them. While storage
// refuses one for a reason of its own, that write and every later one wait here, in order,
// and are tried again after a delay that doubles with each refusal (from the shortest to the
// longest). A write that runs either finishes or throws; it has left nothing written then.
// Only a failure that refuses what the write's rows hold (storage_refusal.h) drops the write,
// with an Error line; any other failure, storage_refusal::refused_for_now or not, keeps it
// first in line to run again from the start. Each write may say what it changes, so that the
// ones still waiting when the server stops can be named.
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <deque>
#include <functional>

#include "rate_limited_report.h"

class HeldWrites {
public:
    using Write = std::function<void()>;
    // What a write changes, in a few words naming its items; none for a write that changes
    // nothing of its own (a confirmation, a question).
    using Describe = std::function<QString()>;
    static constexpr qint64 shortest_delay_ms = 250;
    static constexpr qint64 longest_delay_ms = 15000;
    // A failure that keeps a write is logged at most this often (a count in the line).
    static constexpr qint64 report_interval_ms = 60000;

    // Runs `write` now when nothing waits, else queues it behind the waiting ones.
    void run(Write write, Describe what = {});
    // Runs the waiting writes in order until one is refused again.
    void retry();
    // Writes wait for storage.
    bool holding() const { return !waiting_.empty(); }
    int waiting() const { return int(waiting_.size()); }
    // How long to wait before the next retry (grows with every refusal since the last write).
    qint64 delayMs() const { return delay_ms_; }
    // While holding: what storage said as it last refused the first write.
    const QString& refusal() const { return refusal_; }
    // What the waiting writes change, in order; those that change nothing are left out.
    QStringList describeWaiting() const;

private:
    // False when storage refused; the write stays first in line.
    bool runFirst();
    void refused(const char* why);

    struct Waiting {
        Write write;
        Describe what;
    };
    std::deque<Waiting> waiting_;
    qint64 delay_ms_ = shortest_delay_ms;
    int refusals_in_a_row_ = 0;
    QString refusal_;
    tarvex::RateLimitedReport kept_report_{report_interval_ms};
};
