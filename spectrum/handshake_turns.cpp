#include "handshake_turns.h"

#include <QTcpSocket>

namespace {

// Qt stops reading a socket whose buffer holds this much: what a waiting connection sends
// stays with the kernel.
constexpr qint64 kWaitingBuffer = 1;

} // namespace

void handshake_turns::take(QTcpSocket* socket, const QString& address, std::function<void()> start)
{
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
    connect(socket, &QObject::destroyed, this, [this](QObject* gone) { done(gone); });
    socket->setReadBufferSize(0);
    start();
}

void handshake_turns::done(QObject* socket)
{
    const auto found = runningSockets_.find(socket);
    if (found == runningSockets_.end())
        return;
    const QString address = found.value();
    runningSockets_.erase(found);
    disconnect(socket, &QObject::destroyed, this, nullptr);
    if (--running_[address] <= 0)
        running_.remove(address);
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
