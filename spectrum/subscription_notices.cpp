/*
 * Composes the relay's sentences about subscriptions and leaves the timing to two rate-limited
 * lines. Each report stores its finished sentence, then signals an event; the line's callback
 * writes whatever sentence is stored by then, with a tail built from the count.
 */
#include "subscription_notices.h"

#include "logger.h"

subscription_notices::subscription_notices()
    : unknown_(kReportMs,
               [this](qint64 n) {
                   log_operator(_logger(), INFORM) << lastUnknown_ << unknown_.tail(n, QStringLiteral("ignored"));
               }),
      changed_(kReportMs, [this](qint64 n) {
          log_operator(_logger(), INFORM) << lastChanged_ << changed_.tail(n, QStringLiteral("changed"));
      })
{
}

void subscription_notices::unknownStation(const QString& address, const QString& station)
{
    // Stored before event(), which may run the callback at once.
    lastUnknown_ = QStringLiteral("Spectrum relay: subscription of %1 ignored: no station \"%2\" is known").arg(address, station);
    unknown_.event();
}

void subscription_notices::keptWithinLimits(const QString& address, const QString& station,
                                            const QStringList& changes)
{
    lastChanged_ = QStringLiteral("Spectrum relay: subscription of %1 to station %2: %3")
                       .arg(address, station, changes.join(QStringLiteral(", ")));
    changed_.event();
}
