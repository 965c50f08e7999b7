#include "handshake_turns.h"

#include "clock.h"
#include "doubling_delay.h"

#include <QTcpSocket>
#include <QTimer>

namespace {

// Qt stops reading a socket whose buffer holds this much: what a waiting connection sends
// stays with the kernel.
constexpr qint64 kWaitingBuffer = 1;

} // namespace

void handshake_turns::take(QTcpSocket* socket, const QString& address, std::function<void()> start)
{
    lookAtPause(address);
    if (running_.value(address) < kAtOnce)
        return run(socket, address, start);
    socket->setReadBufferSize(kWaitingBuffer);
    waiting_[address].push_back({socket, std::move(start)});
}

void handshake_turns::run(QTcpSocket* socket, const QString& address, const std::function<void()>& start)
{
    running_[address] += 1;
    runningSockets_.insert(socket, address);
    // A connection closed in its handshakes (its deadline, a failed handshake) ends its turn.
    connect(socket, &QObject::destroyed, this, [this](QObject* gone) {
        const QString address = end(gone);
        if (!address.isEmpty())
            endTurn(address);
    });
    socket->setReadBufferSize(0);
    start();
}

void handshake_turns::done(QObject* socket)
{
    const QString address = end(socket);
    if (address.isEmpty())
        return;
    const auto paused = pauses_.find(address);
    if (paused != pauses_.end()) {
        paused->inRow = 0;
        if (paused->turnsHeld == 0)
            pauses_.erase(paused);
    }
    endTurn(address);
}

void handshake_turns::failed(QObject* socket)
{
    const QString address = end(socket);
    if (address.isEmpty())
        return;
    const qint64 now = tarvex::Clock::monotonicMs();
    Pause& pause = pauses_[address];
    if (pause.turnsHeld == 0 && now >= pause.untilMs + kLongestPauseMs)
        pause.inRow = 0; // quiet since its last pause
    const qint64 pauseMs = tarvex::doubling_delay_ms(pause.inRow++, kFirstPauseMs, kLongestPauseMs);
    pause.turnsHeld += 1;
    pause.untilMs = qMax(pause.untilMs, now + pauseMs);
    QTimer::singleShot(int(pauseMs), this, [this, address] { lookAtPause(address); });
}

// `socket` no longer runs its handshakes: its address, empty when it did not.
QString handshake_turns::end(QObject* socket)
{
    const auto found = runningSockets_.find(socket);
    if (found == runningSockets_.end())
        return QString();
    const QString address = found.value();
    runningSockets_.erase(found);
    disconnect(socket, &QObject::destroyed, this, nullptr);
    return address;
}

void handshake_turns::endTurn(const QString& address)
{
    if (--running_[address] <= 0)
        running_.remove(address);
    startNext(address);
}

// The turns an address holds in a pause come back once it is over (looked at when its timer
// ends, or when the address comes again); what is known of its failures goes once it has been
// quiet as long again as the longest pause.
void handshake_turns::lookAtPause(const QString& address)
{
    const auto paused = pauses_.find(address);
    if (paused == pauses_.end())
        return;
    const qint64 leftMs = paused->untilMs - tarvex::Clock::monotonicMs();
    if (paused->turnsHeld == 0) {
        const qint64 forgetInMs = leftMs + kLongestPauseMs;
        if (forgetInMs <= 0)
            pauses_.erase(paused);
        else
            QTimer::singleShot(int(forgetInMs), this, [this, address] { lookAtPause(address); });
        return;
    }
    if (leftMs > 0) {
        QTimer::singleShot(int(qMin(leftMs, kLongestPauseMs)), this, [this, address] { lookAtPause(address); });
        return;
    }
    running_[address] -= paused->turnsHeld;
    if (running_[address] <= 0)
        running_.remove(address);
    paused->turnsHeld = 0;
    QTimer::singleShot(int(kLongestPauseMs), this, [this, address] { lookAtPause(address); });
    startNext(address);
}

void handshake_turns::startNext(const QString& address)
{
    const auto found = waiting_.find(address);
    if (found == waiting_.end())
        return;
    while (!found->empty() && running_.value(address) < kAtOnce) {
        Waiting next = std::move(found->front());
        found->pop_front();
        if (next.socket) // one that went while it waited takes no turn
            run(next.socket, address, next.start);
    }
    if (found->empty())
        waiting_.erase(found);
}
