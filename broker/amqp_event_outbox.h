#pragma once
// What a connection's I/O thread has to tell its owner, in the order it happened. Events gather
// here and reach the owner's sink together at each flush(), so the owner hears of a run of
// frames at once rather than frame by frame. Touched by the I/O thread only.
#include "amqp_types.h"

#include <functional>
#include <vector>

namespace tarvex::broker::detail {

class EventOutbox {
public:
    using Sink = std::function<void(std::vector<Event>&&)>;

    // `sink` outlives the outbox.
    explicit EventOutbox(const Sink& sink) : sink_(sink) {}

    void add(Event&& event) { events_.push_back(std::move(event)); }
    // An event that names only what happened, on which channel and, when it has one, its queue.
    void add(Event::Kind kind, quint64 generation, const QString& queue = QString())
    {
        Event e;
        e.kind = kind;
        e.generation = generation;
        e.queue = queue;
        add(std::move(e));
    }

    size_t size() const { return events_.size(); }

    void flush()
    {
        if (events_.empty())
            return;
        std::vector<Event> batch;
        batch.swap(events_);
        sink_(std::move(batch));
    }

private:
    const Sink& sink_;
    std::vector<Event> events_;
};

} // namespace tarvex::broker::detail
