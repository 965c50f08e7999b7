#include "subscription_notices.h"

#include "clock.h"
#include "logger.h"

namespace {

QString folded(qint64 count, const char* what)
{
    return QStringLiteral("; %1 %2 so since the last such line, at most one line every %3 s")
        .arg(count)
        .arg(QLatin1String(what))
        .arg(subscription_notices::kReportMs / 1000);
}

} // namespace

void subscription_notices::unknownStation(const QString& address, const QString& station)
{
    const qint64 count = unknown_.count(tarvex::Clock::nowMs());
    if (count == 0)
        return;
    log_operator(_logger(), INFORM) << "Spectrum relay: subscription of " << address << " ignored: no station \""
                                    << station << "\" is known" << folded(count, "ignored");
}

void subscription_notices::keptWithinLimits(const QString& address, const QString& station,
                                            const QStringList& changes)
{
    const qint64 count = changed_.count(tarvex::Clock::nowMs());
    if (count == 0)
        return;
    log_operator(_logger(), INFORM) << "Spectrum relay: subscription of " << address << " to station " << station
                                    << ": " << changes.join(QStringLiteral(", ")) << folded(count, "changed");
}
