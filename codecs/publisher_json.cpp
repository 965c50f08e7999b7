// JSON forms that leave the server for other systems: the device publisher's device and
// station records, client relations, and the server statistics answer.
#include "json_man.h"

#include <QJsonArray>

#include "json_read.h"
#include "link_rules.h"
#include "publisher_views.h"
#include "stat_data.h"

using namespace codec_json;

namespace {

// Channels as numbers in list order, where the station list of the API gives names. An empty list
// gives an empty array, not null.
QJsonArray phyNumbers(const QList<vantri_phy_channel_t>& phys)
{
    QJsonArray a;
    for (vantri_phy_channel_t p : phys)
        a.append(qint32(p));
    return a;
}

// Ids as signed 32-bit numbers, so that the integer reading rule gets every id back.
QJsonArray idNumbers(const QList<quint32>& ids)
{
    // An id above 2147483647 goes out negative with the same 32 bits: 3000000000 is written as
    // -1294967296.
    QJsonArray a;
    for (quint32 id : ids)
        a.append(qint32(id));
    return a;
}

// Gives one id per array element, in order. Nothing is filtered or merged here, so duplicates stay
// and the list is as long as the array.
QList<quint32> readIds(const QJsonValue& v)
{
    QList<quint32> ids;
    for (const QJsonValue e : toArray(v))
        ids.append(toUInt32Id(e));
    return ids;
}

} // namespace

// Flattens two levels into one object: channels, mode, retries, antennas and bitrates come from
// the nested prot_model, the other values from the device itself.
template <>
QJsonObject JSONMan::toJson<pub_device_model>(const pub_device_model& d)
{
    const vantri_prot_model& p = d.prot_model;
    QJsonObject o;
    // QJsonValue has no constructor for unsigned integers, so a signed type must be named. 32 bits
    // are used here as in idNumbers, which gives a device the same number in both records.
    o.insert(QStringLiteral("modem_id"), qint32(d.modem_id));
    o.insert(QStringLiteral("hw_type"), d.hw_type);
    o.insert(QStringLiteral("protocol"), d.protocol);
    o.insert(QStringLiteral("man_type"), d.man_type);
    o.insert(QStringLiteral("vantri_ver"), d.vantri_ver);
    o.insert(QStringLiteral("dl_strength"), d.dl_strength);
    o.insert(QStringLiteral("dl_phy"), ultr::vantri_str_from_phy(p.dl_phy));
    o.insert(QStringLiteral("ul_phy"), ultr::vantri_str_from_phy(p.ul_phy));
    o.insert(QStringLiteral("ul_base_freq"), d.ul_base_freq);
    o.insert(QStringLiteral("dl_base_freq"), d.dl_base_freq);
    o.insert(QStringLiteral("dl_mode"), vantri_str_from_mode(p.dl_mode));
    o.insert(QStringLiteral("dl_num_of_retries"), p.dl_num_of_retries);
    o.insert(QStringLiteral("tx_antenna"), vantri_str_from_antenna(p.tx_antenna));
    o.insert(QStringLiteral("rx_antenna"), vantri_str_from_antenna(p.rx_antenna));
    // A device without a key gets no "key" member at all, rather than an empty text, so a reader
    // has to test for its presence.
    if (!d.no_key) {
        // The length is passed explicitly because a key may contain zero bytes. Each byte becomes
        // two upper-case digits: 0x0A 0xFF is written as "0AFF".
        const QByteArray key(reinterpret_cast<const char*>(d.key.data()), int(d.key.size()));
        o.insert(QStringLiteral("key"), QString::fromLatin1(key.toHex().toUpper()));
    }
    o.insert(QStringLiteral("crypto_iter_ul"), qint32(d.crypto_iter_ul));
    o.insert(QStringLiteral("crypto_iter_dl"), qint32(d.crypto_iter_dl));
    o.insert(QStringLiteral("freq_plan"), qint32(d.freq_plan));
    // Whole Unix seconds, 0 when the time was never set.
    o.insert(QStringLiteral("ul_lasttime"), link_rules::unixSeconds(d.ul_lasttime));
    o.insert(QStringLiteral("ul_bitrates"), phyNumbers(p.ul_bitrates));
    o.insert(QStringLiteral("dl_bitrates"), phyNumbers(p.dl_bitrates));
    return o;
}

// The position is written as stored, so a latitude of 0 stays 0 here, while the API's station list
// turns it into null.
template <>
QJsonObject JSONMan::toJson<pub_bs_model>(const pub_bs_model& s)
{
    QJsonObject o;
    o.insert(QStringLiteral("bs_id"), qint32(s.bs_id));
    o.insert(QStringLiteral("timezone_offset"), s.timezone_offset);
    o.insert(QStringLiteral("timezone"), s.timezone);
    o.insert(QStringLiteral("latitude"), s.latitude);
    o.insert(QStringLiteral("longitude"), s.longitude);
    o.insert(QStringLiteral("address"), s.address);
    o.insert(QStringLiteral("comment"), s.comment);
    o.insert(QStringLiteral("ul_foreigh_access"), int(s.ul_foreigh_access));
    o.insert(QStringLiteral("dl_foreigh_access"), int(s.dl_foreigh_access));
    return o;
}

// Counterpart of the fromJson below; the keys and the role texts of the two must change together.
template <>
QJsonObject JSONMan::toJson<pub_client_dev_model>(const pub_client_dev_model& r)
{
    QJsonObject o;
    o.insert(QStringLiteral("api_key"), r.api_key);
    // A role other than these two leaves the "role" key out, and the reader then keeps its
    // default.
    if (r.role == client_model::admin)
        o.insert(QStringLiteral("role"), QStringLiteral("admin"));
    else if (r.role == client_model::user)
        o.insert(QStringLiteral("role"), QStringLiteral("user"));
    o.insert(QStringLiteral("modem_ids"), idNumbers(r.modem_ids));
    o.insert(QStringLiteral("station_ids"), idNumbers(r.station_ids));
    return o;
}

template <>
pub_client_dev_model JSONMan::fromJson<pub_client_dev_model>(const QJsonObject& o)
{
    // The role starts at the default of a new record. An absent or unknown text changes nothing,
    // and the comparison is case-sensitive, so "Admin" counts as unknown.
    pub_client_dev_model r;
    r.api_key = toString(o.value(QLatin1String("api_key")));
    const QString role = toString(o.value(QLatin1String("role")));
    if (role == QLatin1String("admin"))
        r.role = client_model::admin;
    else if (role == QLatin1String("user"))
        r.role = client_model::user;
    // Both lists replace whatever the new record held and go through the same reading rule, which
    // turns the negative numbers from idNumbers back into ids.
    r.modem_ids = readIds(o.value(QLatin1String("modem_ids")));
    r.station_ids = readIds(o.value(QLatin1String("station_ids")));
    return r;
}

// A flat copy in which the keys repeat the field names, capitals included, so renaming a key
// changes the answer that clients see.
template <>
QJsonObject JSONMan::toJson<StatData>(const StatData& s)
{
    QJsonObject o;
    o.insert(QStringLiteral("ulMessPerSec"), s.ulMessPerSec);
    o.insert(QStringLiteral("ulMessLastHour"), s.ulMessLastHour);
    o.insert(QStringLiteral("ulMessLast24Hour"), s.ulMessLast24Hour);
    o.insert(QStringLiteral("ulAppMessPerSec"), s.ulAppMessPerSec);
    o.insert(QStringLiteral("ulAppMessLastHour"), s.ulAppMessLastHour);
    o.insert(QStringLiteral("ulAppMessLast24Hour"), s.ulAppMessLast24Hour);
    o.insert(QStringLiteral("dlMessPerSec"), s.dlMessPerSec);
    o.insert(QStringLiteral("dlMessLastHour"), s.dlMessLastHour);
    o.insert(QStringLiteral("dlMessLast24Hour"), s.dlMessLast24Hour);
    // Application downlinks have hour and day counts but no per-second rate, unlike the three
    // other groups of counters.
    o.insert(QStringLiteral("dlAppMessLastHour"), s.dlAppMessLastHour);
    o.insert(QStringLiteral("dlAppMessLast24Hour"), s.dlAppMessLast24Hour);
    o.insert(QStringLiteral("bsOnline"), s.bsOnline);
    o.insert(QStringLiteral("modemsLastHour"), s.modemsLastHour);
    o.insert(QStringLiteral("modemsLast24Hour"), s.modemsLast24Hour);
    o.insert(QStringLiteral("successRateOfDlAppDelivery"), double(s.successRateOfDlAppDelivery));
    o.insert(QStringLiteral("successRateOfDlAppDelivery_daily"), double(s.successRateOfDlAppDelivery_daily));
    o.insert(QStringLiteral("runnedTime"), s.runnedTime);
    o.insert(QStringLiteral("TelecomVersion"), s.TelecomVersion);
    return o;
}
