/*
 * Gives every request the same delay, so appending keeps the queue in due order and the front
 * entry alone sets the timer.
 */
#include "rating_passes.h"

#include "clock.h"

RatingPasses::RatingPasses(std::function<void(quint32)> run_, QObject* parent) : QObject(parent), run(std::move(run_)), timer(new QTimer(this))
{
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &RatingPasses::runDue);
}

void RatingPasses::schedule(quint32 modem_id)
{
    passes.emplace_back(tarvex::Clock::nowMs() + kDelayMs, modem_id);
    if (!timer->isActive())
        timer->start(int(kDelayMs));
}

void RatingPasses::runDue()
{
    const qint64 now = tarvex::Clock::nowMs();
    while (!passes.empty() && passes.front().first <= now) {
        // The entry leaves the queue before the call, so run may schedule the same device again.
        const quint32 id = passes.front().second;
        passes.pop_front();
        run(id);
    }
    if (!passes.empty())
        timer->start(int(qBound<qint64>(1, passes.front().first - now, kDelayMs)));
}
