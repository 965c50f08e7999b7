#include "request_refusals.h"

#include <QStringList>

#include "clock.h"
#include "logger.h"

namespace tarvex::http {

void RequestRefusals::refused(const QString& peer, int status, const QByteArray& reason)
{
    ++total_;
    ++byStatus_[status];
    const qint64 n = refusals_.count(Clock::nowMs());
    if (n == 0)
        return;
    QStringList statuses;
    for (auto it = byStatus_.cbegin(); it != byStatus_.cend(); ++it)
        statuses << QStringLiteral("%1: %2").arg(it.key()).arg(it.value());
    byStatus_.clear();
    log_operator(_logger(), WARNING) << "HTTP request of " << peer << " refused with " << status << ": "
                                     << QString::fromLatin1(reason)
                                     << refusals_.tail(n, QStringLiteral("refused (%1)").arg(statuses.join(", ")));
}

void RequestRefusals::cut(const QString& peer, const QByteArray& what)
{
    ++total_;
    const qint64 n = cuts_.count(Clock::nowMs());
    if (n == 0)
        return;
    log_operator(_logger(), WARNING) << "HTTP connection of " << peer << " closed: " << QString::fromLatin1(what)
                                     << cuts_.tail(n, QStringLiteral("cut"));
}

} // namespace tarvex::http
