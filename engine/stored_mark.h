#pragma once
// StoredMark: up to which station-link delivery everything a message caused has been handed
// to storage in a flushed batch, or was dropped. The station link numbers its deliveries and
// each uplink carries its delivery's number; a delivery is closed once everything its body
// held has reached the engine. The engine holds back the sequences of uplinks still in its
// queue (a device waiting for storage) and of uplinks whose duplicate test is out at
// storage. After a flush of every batch, markAfterFlush() is the highest sequence below all
// held ones; storage confirms it once the flushed batches are committed, and the station
// link then acknowledges up to it.
//
// Invariants: the stated mark only grows; a sequence is never stated while it is held or
// before its delivery has closed.
#include <QtGlobal>
#include <map>

#include "clock.h"

class StoredMark {
public:
    // Everything delivery `sequence` held has reached the engine.
    void closed(quint64 sequence)
    {
        if (sequence > closed_)
            closed_ = sequence;
    }

    // A storage question about an uplink of this delivery is out.
    void hold(quint64 sequence)
    {
        if (sequence)
            ++held_[sequence];
    }
    void release(quint64 sequence)
    {
        auto it = held_.find(sequence);
        if (it != held_.end() && --it->second == 0)
            held_.erase(it);
    }
    int heldQuestions() const { return int(held_.size()); }

    // Closed deliveries wait for a mark.
    bool hasNews() const { return closed_ > stated_; }
    // The station link asked for acknowledgements (its window fills).
    void press() { pressed_ = true; }
    bool pressed() const { return pressed_; }

    // `lowest_queued`: the lowest sequence still in the uplink queue, 0 when none.
    quint64 markAfterFlush(quint64 lowest_queued) const
    {
        quint64 mark = closed_;
        if (lowest_queued)
            mark = qMin(mark, lowest_queued - 1);
        if (!held_.empty())
            mark = qMin(mark, held_.begin()->first - 1);
        return mark;
    }
    bool advances(quint64 mark) const { return mark > stated_; }
    void stated(quint64 mark, qint64 now_ms)
    {
        stated_ = qMax(stated_, mark);
        stated_at_ms_ = now_ms;
        pressed_ = false;
    }
    quint64 lastStated() const { return stated_; }
    qint64 lastStatedAtMs() const { return stated_at_ms_; }

private:
    quint64 closed_ = 0;
    quint64 stated_ = 0;
    qint64 stated_at_ms_ = tarvex::Clock::nowMs(); // the first age counts from construction
    bool pressed_ = false;
    std::map<quint64, int> held_; // sequence -> questions out
};
