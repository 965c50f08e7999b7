/*
 * Counts refusals and cuts and keeps the latest text of each, while two rate-limited lines call
 * back here when one is due to be written.
 */
#include "request_refusals.h"

#include <QStringList>

#include "logger.h"

namespace tarvex::http {

// The callbacks capture this object's address, so it must stay in place as long as they can run.
RequestRefusals::RequestRefusals(qint64 intervalMs)
    : refusals_(intervalMs, [this](qint64 n) { writeRefusals(n); }), cuts_(intervalMs, [this](qint64 n) { writeCuts(n); })
{
}

void RequestRefusals::refused(const QString& peer, int status, const QByteArray& reason)
{
    ++total_;
    // Count and text are updated before event(), which may write the line at once.
    ++byStatus_[status];
    lastRefusal_ = QStringLiteral("HTTP request of %1 refused with %2: %3").arg(peer).arg(status).arg(QString::fromLatin1(reason));
    refusals_.event();
}

void RequestRefusals::cut(const QString& peer, const QByteArray& what)
{
    ++total_;
    lastCut_ = QStringLiteral("HTTP connection of %1 closed: %2").arg(peer, QString::fromLatin1(what));
    cuts_.event();
}

void RequestRefusals::writeRefusals(qint64 count)
{
    QStringList statuses;
    for (auto it = byStatus_.cbegin(); it != byStatus_.cend(); ++it)
        statuses << QStringLiteral("%1: %2").arg(it.key()).arg(it.value());
    // The next line counts statuses afresh, while total_ runs on; two 401s and a 503 read "refused
    // (401: 2, 503: 1)".
    byStatus_.clear();
    log_operator(_logger(), WARNING) << lastRefusal_
                                     << refusals_.tail(count, QStringLiteral("refused (%1)").arg(statuses.join(", ")));
}

void RequestRefusals::writeCuts(qint64 count)
{
    log_operator(_logger(), WARNING) << lastCut_ << cuts_.tail(count, QStringLiteral("cut"));
}

} // namespace tarvex::http
