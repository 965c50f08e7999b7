#include "held_writes.h"

#include <algorithm>

#include "logger.h"
#include "storage_refusal.h"

void HeldWrites::run(Write write)
{
    waiting_.push_back(std::move(write));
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

bool HeldWrites::runFirst()
{
    try {
        waiting_.front()();
    } catch (const storage_refusal::refused_for_now&) {
        // The first refusal waits the shortest delay; each further one twice the last.
        if (refused_)
            delay_ms_ = std::min(delay_ms_ * 2, longest_delay_ms);
        refused_ = true;
        return false;
    } catch (const std::exception& e) {
        // Any other failure belongs to the write itself; the next ones must not wait for it.
        log_operator(_logger(), ERROR) << "Storage write failed: " << QString::fromUtf8(e.what());
    }
    waiting_.pop_front();
    refused_ = false;
    delay_ms_ = shortest_delay_ms;
    return true;
}
