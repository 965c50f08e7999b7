#pragma once
// The blocking half of one broker connection. rabbitmq-c blocks and is not thread-safe, so
// each connection owns one I/O thread that alone touches its connection state: it connects,
// logs in, opens one channel, runs the owner's commands in order and reads frames, and
// reports what happened as events. It reconnects by itself with a growing delay and reopens
// a channel that the broker closed. Each opened channel gets a new generation number;
// commands stamped with another generation (a stale acknowledgement, a declaration meant for
// a connection that is gone) are dropped, never sent on the new channel.
//
// Publishes are not tied to a channel: one that meets no usable channel (or whose write fails)
// is kept and goes out first on the next one, up to a bound, so a lost connection does not
// take the messages queued behind it along. A command that cannot go on the wire (a name over
// AMQP's limits) is refused alone; the connection stays up. Long runs of commands are carried
// out in slices, and between two slices the thread reads what the broker sent and keeps the
// heartbeats going, so a long backlog never makes the connection look dead.
#include "amqp_idle_look.h"
#include "amqp_settings.h"
#include "amqp_types.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvex::broker::detail {

class AmqpIoThread {
public:
    // `sink` runs on the I/O thread with each batch of events, in order.
    using EventSink = std::function<void(std::vector<Event>&&)>;

    AmqpIoThread(const AmqpSettings& settings, const QString& name, EventSink sink);
    ~AmqpIoThread(); // runs what is queued, closes the connection politely and joins
    AmqpIoThread(const AmqpIoThread&) = delete;
    AmqpIoThread& operator=(const AmqpIoThread&) = delete;

    // Any thread. Commands run in the order they were posted.
    void post(Command&& command);

    // Any thread. Publishes posted and not yet written to the socket (waiting, or kept for the
    // next connection).
    int unwrittenPublishes() const { return unwrittenPublishes_.load(); }
    // Any thread. Asks for one BacklogLow event once the unwritten publishes are at or below
    // `mark`; the thread checks after each slice of work, so the caller checks itself right
    // after asking (the backlog may already be that low).
    void watchBacklog(int mark) { backlogMark_.store(mark); }
    // Takes back a watch that the caller saw met itself; true when it was still set.
    bool takeBacklogWatch();

private:
    struct Impl;
    void run();
    void wake();
    void drainWake();
    bool hasCommands() const;
    // A busy owner posts again within microseconds; waking a thread asleep costs the poster a
    // system call each time, so before going to sleep the thread may look for a while longer
    // (amqp_idle_look.h).
    bool commandComesSoon() const;
    // Waits up to `timeoutMs` for `fd` (none when negative) or for a command posted; returns
    // `fd`'s poll events.
    short waitFor(int fd, int timeoutMs);

    AmqpSettings settings_;
    QString name_;
    EventSink sink_;
    std::mutex mutex_;
    std::deque<Command> commands_;
    std::atomic<bool> pendingCommands_{false};
    // Set while the thread waits, or is about to, for a command: only then does a post have
    // to wake it, and a wake-up is a system call on the poster's thread.
    std::atomic<bool> asleep_{false};
    IdleLook idleLook_; // the I/O thread's
    std::atomic<int> unwrittenPublishes_{0};
    std::atomic<int> backlogMark_{-1}; // -1: nobody watches
    std::atomic<bool> stopping_{false};
    int wakeFd_ = -1;
    std::thread thread_;
};

} // namespace tarvex::broker::detail
