#include "held_writes.h"

#include <algorithm>

#include "clock.h"
#include "logger.h"
#include "storage_refusal.h"

void HeldWrites::run(Write write, Describe what)
{
    waiting_.push_back({std::move(write), std::move(what)});
    if (waiting_.size() == 1)
        retry();
}

void HeldWrites::retry()
{
    while (!waiting_.empty()) {
        if (!runFirst()) {
            return;
        }
    }
}

void HeldWrites::refused(const char* why)
{
    refusal_ = QString::fromUtf8(why);
    // The first refusal waits the shortest delay; each further one twice the last.
    if (refusals_in_a_row_ > 0)
        delay_ms_ = std::min(delay_ms_ * 2, longest_delay_ms);
    ++refusals_in_a_row_;
}

bool HeldWrites::runFirst()
{
    try {
        waiting_.front().write();
    } catch (const storage_refusal::refused_for_now& e) {
        refused(e.what());
        return false;
    } catch (const std::exception& e) {
        if (!storage_refusal::refusesWhatTheRowsHold(e)) {
            // The batch writers say why they keep a batch; this is a failure they did not see.
            if (const qint64 n = kept_report_.count(tarvex::Clock::nowMs()))
                log_operator(_logger(), ERROR) << "Storage write failed (kept for a later try): "
                                               << QString::fromUtf8(e.what()) << kept_report_.tail(n);
            refused(e.what());
            return false;
        }
        // Refused for what it holds: the next ones must not wait for it.
        log_operator(_logger(), ERROR) << "Storage write failed: " << QString::fromUtf8(e.what());
    }
    waiting_.pop_front();
    refusals_in_a_row_ = 0;
    delay_ms_ = shortest_delay_ms;
    return true;
}

QStringList HeldWrites::describeWaiting() const
{
    QStringList described;
    for (const Waiting& w : waiting_)
        if (w.what)
            described << w.what();
    return described;
}
