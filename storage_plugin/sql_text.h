#pragma once
// Small pieces every repository uses to complete statement texts and read list columns.
// Statement texts are completed only with integers and the fixed schema names; every value
// that comes from outside is bound to a "?" marker made here.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <vector>

#include "client_model.h"
#include "phy.h"

// "?,?,?" for three elements; "?" for one and for none.
template <class T>
QString vec_to_bind(const std::vector<T>& values)
{
    QString text;
    for (std::size_t i = 1; i < values.size(); ++i)
        text += QStringLiteral("?,");
    return text + QStringLiteral("?");
}

// The values in decimal joined by "," ("-1,20"); empty for none.
QString arrayToSql(const std::vector<int>& values);

template <class T>
T toType(const QJsonValue& v);
template <>
inline QString toType<QString>(const QJsonValue& v)
{
    return v.toString();
}
template <>
inline unsigned int toType<unsigned int>(const QJsonValue& v)
{
    return static_cast<unsigned int>(v.toInt(0));
}
template <>
inline vantri_phy_channel_t toType<vantri_phy_channel_t>(const QJsonValue& v)
{
    return static_cast<vantri_phy_channel_t>(v.toInt(0));
}

// A list column (the text of a JSON array) read back; anything but an array is empty.
template <class T>
QList<T> toList(const QString& text)
{
    QList<T> out;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isArray())
        return out;
    const QJsonArray array = doc.array();
    for (const QJsonValue& v : array)
        out.append(toType<T>(v));
    return out;
}

namespace Clients {
// The id of every client of the scope, in list order.
std::vector<int> GetIDs(const QList<client_model>& clients);
// True when an administrator in the scope lifts every restriction.
bool HasAdmin(const QList<client_model>& clients);
// The ids joined for an "IN (%1)" condition; empty for an empty scope (which matches nothing).
QString IdList(const QList<client_model>& clients);
// The scope condition on a device (or station) id column: "1=1" for an administrator, else
// the column must be one of the devices (stations) related to the scope's clients.
QString DeviceScope(const QList<client_model>& clients, const QString& column);
QString StationScope(const QList<client_model>& clients, const QString& column);
// The condition that the scope reaches the device (station) whose id is bound to "?1": one of
// its clients is linked to it or is an administrator, judged by the roles stored in "clients",
// not by those of the scope's values.
QString DeviceReach(const QList<client_model>& clients);
QString StationReach(const QList<client_model>& clients);
} // namespace Clients
