// The downlink message in its JSON form: the eighteen values, numbers as signed 32-bit.
#include "json_man.h"

#include "downlink_values.h"

template <>
QJsonObject JSONMan::toJson<dltr>(const dltr& dl)
{
    // The binary Ack is filled from the same values, so both forms of a downlink agree. A change
    // to how a value is derived belongs in downlinkValues.
    const downlink_values v = downlinkValues(dl);
    QJsonObject o;
    // QJsonValue has no constructor for quint32, hence the casts here and below. The bits stay the
    // same: 4294967295 is written as -1.
    o.insert(QStringLiteral("modem_id"), qint32(v.modem_id));
    o.insert(QStringLiteral("frequency"), v.frequency);
    o.insert(QStringLiteral("time_outdate"), qint32(v.time_outdate));
    o.insert(QStringLiteral("signal_strength"), v.signal_strength);
    o.insert(QStringLiteral("payload"), v.payload);
    o.insert(QStringLiteral("f_system"), v.f_system);
    o.insert(QStringLiteral("f_ack"), v.f_ack);
    o.insert(QStringLiteral("f_multi"), v.f_multi);
    o.insert(QStringLiteral("phy"), v.phy);
    o.insert(QStringLiteral("type"), v.type);
    o.insert(QStringLiteral("iterator"), qint32(v.iterator));
    o.insert(QStringLiteral("vantri_ver"), qint32(v.vantri_ver));
    o.insert(QStringLiteral("priority"), qint32(v.priority));
    o.insert(QStringLiteral("placeholder"), v.placeholder);
    o.insert(QStringLiteral("crypto_iter"), v.crypto_iter);
    o.insert(QStringLiteral("crypto_mic"), v.crypto_mic);
    o.insert(QStringLiteral("crypto_flags"), v.crypto_flags);
    o.insert(QStringLiteral("preambula"), v.preambula);
    // The order of the inserts has no effect, as QJsonObject sorts its keys.
    return o;
}
