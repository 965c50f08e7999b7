/*
 * Words the name of a refused item and throws the refusal built on it; a message's time is written
 * in whole epoch seconds, without its milliseconds.
 */
#include "item_refusal.h"

#include "exceptions.h"

namespace item {

QString device(quint32 id)
{
    return QStringLiteral("device %1").arg(id);
}

QString station(quint32 id)
{
    return QStringLiteral("station %1").arg(id);
}

QString message(quint32 modem_id, const QDateTime& detected)
{
    return QStringLiteral("message of device %1 detected at %2").arg(modem_id).arg(detected.toSecsSinceEpoch());
}

} // namespace item

void refuse_item(const QString& item)
{
    throw not_authorized((QStringLiteral("Not authorized: ") + item).toStdString());
}
