#include "request_refusals.h"

#include <QStringList>

#include "clock.h"
#include "logger.h"

namespace tarvex::http {

void RequestRefusals::refused(const QString& peer, int status, const QByteArray& reason)
{
    count(QString::number(status), QStringLiteral("HTTP request of %1 refused with %2: %3")
                                       .arg(peer)
                                       .arg(status)
                                       .arg(QString::fromLatin1(reason)));
}

void RequestRefusals::cut(const QString& peer, const QByteArray& what)
{
    count(QStringLiteral("cut"),
          QStringLiteral("HTTP connection of %1 closed: %2").arg(peer, QString::fromLatin1(what)));
}

void RequestRefusals::count(const QString& kind, const QString& line)
{
    ++total_;
    ++sinceLine_[kind];
    const qint64 n = report_.count(Clock::nowMs());
    if (n == 0)
        return;
    QStringList kinds;
    for (auto it = sinceLine_.cbegin(); it != sinceLine_.cend(); ++it)
        kinds << QStringLiteral("%1: %2").arg(it.key()).arg(it.value());
    sinceLine_.clear();
    log_operator(_logger(), WARNING) << line
                                     << report_.tail(n, QStringLiteral("refused or cut (%1)").arg(kinds.join(", ")));
}

} // namespace tarvex::http
