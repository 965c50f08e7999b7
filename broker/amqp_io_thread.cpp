/*
 * Keeps one broker connection going on a single thread while other threads only post commands and
 * read or set atomics. Posted commands gather in a deque under a mutex; each pass of the main loop
 * connects or opens the channel when due, swaps the deque out whole, puts kept publishes in front,
 * executes it in slices and then reads frames. Events collect in an outbox that is flushed after
 * each of these stages. Sleeping and waking depend on the pending flag, the asleep flag and an
 * eventfd polled beside the socket.
 */
#include "amqp_io_thread.h"

#include "amqp_channel_commands.h"
#include "amqp_connection.h"
#include "amqp_consumers.h"
#include "amqp_event_outbox.h"
#include "amqp_frame_reader.h"
#include "amqp_monotonic_clock.h"
#include "amqp_publish_queue.h"
#include "logger.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace tarvex::broker::detail {

namespace {

// A slice of work ends after this many commands or this long, whichever comes first; the
// socket is read (and a due heartbeat sent) before the next one.
constexpr int kSliceCommands = 256;
constexpr qint64 kSliceMs = 20;

} // namespace

// The parts of the connection, one concern each; touched by the I/O thread only.
struct AmqpIoThread::Impl {
    // Declaration order is construction order: each part is handed parts above it, so moving a
    // member up would pass on an object not yet built.
    EventOutbox events;
    AmqpConnection connection;
    AmqpConsumers consumers;
    ChannelCommands channelCommands;
    PublishQueue publishes;
    FrameReader reader;

    // The connection's callback refers to consumers, which is built after it, so it must not be
    // called while the connection is still being constructed.
    explicit Impl(AmqpIoThread& s)
        : events(s.sink_),
          connection(s.settings_, s.name_, events, [this] { consumers.reset(); }),
          consumers(connection, events),
          channelCommands(connection, consumers, events),
          publishes(connection, events, s.unwrittenPublishes_, s.backlogMark_),
          reader(connection, consumers, events,
                 {[&s](int fd, int timeoutMs) { return s.waitFor(fd, timeoutMs); }, [&s] { return s.hasCommands(); }})
    {
    }

    void execute(Command& c)
    {
        if (c.kind == Command::Publish)
            publishes.publish(c);
        else
            channelCommands.run(c);
    }

    // Runs `batch` in slices; between two of them what the broker sent is read, a due
    // heartbeat goes out and the events so far reach the owner.
    void runBatch(std::deque<Command>& batch)
    {
        // With 600 quick commands queued, slices of 256 and 256 are each followed by a read; the
        // last 88 end the loop, and the caller does the flush and read.
        int inSlice = 0;
        qint64 sliceStart = monoMs();
        while (!batch.empty()) {
            Command c = std::move(batch.front());
            batch.pop_front();
            execute(c);
            if (++inSlice < kSliceCommands && monoMs() - sliceStart < kSliceMs)
                continue;
            // Comes before the flush, so a BacklogLow raised by this slice reaches the owner
            // before the read.
            publishes.noticeBacklog();
            events.flush();
            // A command of the slice may have lost the connection; the rest of the batch still
            // runs, and its publishes are kept.
            if (connection.connected())
                reader.read(false);
            events.flush();
            inSlice = 0;
            sliceStart = monoMs();
        }
        publishes.noticeBacklog();
    }
};

AmqpIoThread::AmqpIoThread(const AmqpSettings& settings, const QString& name, EventSink sink)
    : settings_(settings), name_(name), sink_(std::move(sink))
{
    // Non-blocking because drainWake() reads until a read fails; a blocking descriptor would hang
    // the thread there.
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (settings_.tls && !settings_.verifyPeer)
        log_operator(_logger(), WARNING) << name_ << ": TLS certificate verification is turned off for "
                                         << settings_.describe();
    if (!settings_.ignoredOptions.isEmpty())
        log_operator(_logger(), WARNING) << name_ << ": broker URL options this client does not use, ignored: "
                                         << settings_.ignoredOptions.join(QStringLiteral(", "));
    // Started last, since run() uses the members set above from its first moment.
    thread_ = std::thread([this] { run(); });
}

AmqpIoThread::~AmqpIoThread()
{
    // Set before the wake, or the thread could use up the wake-up, still see false and go back to
    // waiting. The descriptor is closed only after the join because the thread polls it until
    // then.
    stopping_.store(true);
    wake();
    if (thread_.joinable())
        thread_.join();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void AmqpIoThread::post(Command&& command)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the thread can take the command; otherwise settling it could subtract
        // first and show the owner a count that is too low.
        if (command.kind == Command::Publish)
            unwrittenPublishes_.fetch_add(1);
        commands_.push_back(std::move(command));
        // Set and cleared under the lock that guards the deque, so a clear can never hide a
        // command pushed after the swap.
        pendingCommands_.store(true);
    }
    // Pairs with waitFor(): either the thread sees the command before it waits, or the
    // poster sees it waiting and wakes it (once, whoever posts first).
    if (asleep_.exchange(false))
        wake();
}

void AmqpIoThread::wake()
{
    const uint64_t one = 1;
    if (wakeFd_ >= 0)
        (void)!::write(wakeFd_, &one, sizeof one);
}

void AmqpIoThread::drainWake()
{
    uint64_t n;
    // One read returns the whole counter and resets it, however many wakes were added; the next
    // one fails and ends the loop.
    while (::read(wakeFd_, &n, sizeof n) > 0) {
    }
}

bool AmqpIoThread::hasCommands() const { return pendingCommands_.load(std::memory_order_acquire); }

bool AmqpIoThread::commandComesSoon() const
{
    const auto until = std::chrono::steady_clock::now() + IdleLook::kLength;
    do {
        if (hasCommands())
            return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

short AmqpIoThread::waitFor(int fd, int timeoutMs)
{
    // The outcome of each look is fed back to idleLook_, which decides whether the next one is
    // worth its processor time.
    if (timeoutMs > 0 && idleLook_.worthIt()) {
        const bool found = commandComesSoon();
        idleLook_.looked(found);
        if (found)
            timeoutMs = 0;
    }
    if (timeoutMs > 0) {
        // The flag goes up before pending is checked again. In the other order, a post falling
        // between the two would see nobody asleep, and its command would wait out the time-out.
        // Both sides need the default sequentially consistent order here.
        asleep_.store(true);
        if (pendingCommands_.load())
            timeoutMs = 0;
    }
    // poll() ignores a negative descriptor, so with fd -1 only a wake-up or the time-out ends the
    // wait, and 0 is returned.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
    const auto sleepStart = std::chrono::steady_clock::now();
    ::poll(fds, 2, timeoutMs);
    asleep_.store(false);
    // Zero by now if a command was found, so only real sleeps are recorded.
    if (timeoutMs > 0)
        idleLook_.slept(std::chrono::steady_clock::now() - sleepStart, (fds[0].revents & POLLIN) != 0);
    if (fds[0].revents & POLLIN)
        drainWake();
    return fds[1].revents;
}

bool AmqpIoThread::takeBacklogWatch()
{
    // noticeBacklog() makes the same exchange to -1, so only one side can consume a given watch.
    int mark = backlogMark_.load();
    return mark >= 0 && backlogMark_.compare_exchange_strong(mark, -1);
}

void AmqpIoThread::run()
{
    Impl s(*this);
    if (!settings_.valid) {
        // Nothing to connect to: stay down and drop what is asked, until destroyed.
        while (!stopping_.load()) {
            // Each batch still runs, and what it kept is dropped at once, so the unwritten count
            // falls again and nothing piles up.
            waitFor(-1, 1000);
            std::deque<Command> batch;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                batch.swap(commands_);
                pendingCommands_.store(false);
            }
            s.runBatch(batch);
            s.publishes.dropKept();
            s.events.flush();
        }
        return;
    }
    for (;;) {
        // Read once, before the swap: a pass that sees true therefore also takes every command
        // posted before the destructor began. Read after the swap, it could leave some behind.
        const bool stopping = stopping_.load();
        if (!s.connection.connected() && !stopping) {
            const qint64 wait = s.connection.retryAtMs() - monoMs();
            if (wait > 0) {
                // A post ends this wait early, and the batch then runs without a connection, which
                // moves its publishes to the kept ones.
                waitFor(-1, int(std::min<qint64>(wait, FrameReader::kIdleWaitMs)));
            } else {
                s.connection.connect();
            }
            s.events.flush();
        }
        if (s.connection.connected() && !s.connection.channelOpen() && !stopping &&
            monoMs() >= s.connection.retryAtMs())
            s.connection.openChannel();

        std::deque<Command> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The lock covers only the swap, so posters never wait for network calls.
            batch.swap(commands_);
            pendingCommands_.store(false, std::memory_order_release);
        }
        s.publishes.sendKeptFirst(batch);
        // Taken after the kept publishes were added: a pass that resends them counts as busy even
        // if nothing new was posted.
        const bool idle = batch.empty();
        s.runBatch(batch);
        s.events.flush();
        if (stopping) {
            s.connection.closePolitely();
            s.publishes.dropKept();
            return;
        }
        if (s.connection.connected()) {
            s.reader.read(idle);
            s.events.flush();
        }
    }
}

} // namespace tarvex::broker::detail
