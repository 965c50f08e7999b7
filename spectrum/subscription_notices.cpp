#include "subscription_notices.h"

#include "clock.h"
#include "logger.h"

void subscription_notices::unknownStation(const QString& address, const QString& station)
{
    const qint64 count = unknown_.count(tarvex::Clock::nowMs());
    if (count == 0)
        return;
    log_operator(_logger(), INFORM) << "Spectrum relay: subscription of " << address << " ignored: no station \""
                                    << station << "\" is known" << unknown_.tail(count, QStringLiteral("ignored"));
}

void subscription_notices::keptWithinLimits(const QString& address, const QString& station,
                                            const QStringList& changes)
{
    const qint64 count = changed_.count(tarvex::Clock::nowMs());
    if (count == 0)
        return;
    log_operator(_logger(), INFORM) << "Spectrum relay: subscription of " << address << " to station " << station
                                    << ": " << changes.join(QStringLiteral(", "))
                                    << changed_.tail(count, QStringLiteral("changed"));
}
