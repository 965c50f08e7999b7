#pragma once
// SaveBatch: entries waiting to be handed to the storage manager in one signal, so that the
// storage thread works in few large transactions. The batch flushes when it holds more
// entries than its size limit, and, when its owner asks, when more than its age limit has
// passed since its last flush (measured on tarvex::Clock; "more than" is strict). An owner
// that hands several batches over together asks full()/old() and take()s them instead.
//
// Invariants: a flush (or a take) hands over the whole batch, empties it and stamps the flush
// time, so the batch can be refilled at once; an empty batch never flushes; a list keeps
// every entry in arrival order, a map the latest entry per key. The first age is measured
// from construction.
#include <QString>
#include <algorithm>
#include <functional>
#include <utility>

#include "clock.h"
#include "logger.h"

template <class Container>
class SaveBatch {
public:
    struct Limits {
        int size = 0;           // flush when the batch holds more entries than this
        qint64 age_ms = 0;      // flushIfOld(): flush when more than this has passed since the last flush
        // Main-log titles (DEBUG, followed by the entry count) of a flush for size and for age;
        // null writes no line.
        const char* full_title = nullptr;
        const char* old_title = nullptr;
    };
    using Handover = std::function<void(const Container&)>;

    // Without a handover only take() hands the entries over.
    explicit SaveBatch(Limits limits, Handover handover = nullptr)
        : limits_(limits), handover_(std::move(handover)), last_flush_ms_(tarvex::Clock::nowMs())
    {
    }

    // Lists: appends the entry, then flushes when the batch is over its size limit.
    template <class T>
    bool append(const T& entry)
    {
        items_.append(entry);
        return flushIfFull();
    }

    // Maps: puts the entry under its key (replacing an earlier one), then flushes when over
    // the size limit.
    template <class K, class T>
    bool put(const K& key, const T& entry)
    {
        items_.insert(key, entry);
        return flushIfFull();
    }

    // Lists and maps: adds the entry without the size check (the owner calls flushIfFull()).
    template <class T>
    void add(const T& entry)
    {
        items_.append(entry);
    }
    template <class K, class T>
    void add(const K& key, const T& entry)
    {
        items_.insert(key, entry);
    }

    // Over the size limit.
    bool full() const { return items_.size() > limits_.size; }
    // Not empty, and more than the age limit since the last flush.
    bool old() const { return !items_.isEmpty() && tarvex::Clock::nowMs() - last_flush_ms_ > limits_.age_ms; }

    // Empties the batch and stamps the flush time, handing the entries to the caller
    // instead of the handover.
    Container take()
    {
        Container batch = std::move(items_);
        items_ = Container();
        last_flush_ms_ = tarvex::Clock::nowMs();
        return batch;
    }

    void setSizeLimit(int size) { limits_.size = size; }
    const Limits& limits() const { return limits_; }

    bool flushIfFull()
    {
        if (!full())
            return false;
        flushWithTitle(limits_.full_title);
        return true;
    }

    bool flushIfOld()
    {
        if (!old())
            return false;
        flushWithTitle(limits_.old_title);
        return true;
    }

    // Hands over whatever waits (the orderly stop); false when there was nothing.
    bool flush()
    {
        if (items_.isEmpty())
            return false;
        flushWithTitle(nullptr);
        return true;
    }

    // Drops the waiting entries that match (a deleted station's statuses).
    template <class Pred>
    void removeIf(Pred pred)
    {
        items_.erase(std::remove_if(items_.begin(), items_.end(), pred), items_.end());
    }

    int size() const { return items_.size(); }
    bool isEmpty() const { return items_.isEmpty(); }
    const Container& pending() const { return items_; }

private:
    void flushWithTitle(const char* title)
    {
        if (title)
            log_operator(_logger(), DEBUG) << title << items_.size();
        const Container batch = take();
        handover_(batch);
    }

    Limits limits_;
    Handover handover_;
    Container items_;
    qint64 last_flush_ms_;
};
