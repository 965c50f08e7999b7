// Devices as the API shows them, device updates from the API, and whole device records
// from outside systems. Pure functions: no engine, storage or log.
#include "json_man.h"

#include <QJsonArray>

#include "device_phy_list.h"
#include "json_members.h"
#include "json_read.h"
#include "link_rules.h"

using namespace codec_json;

namespace {

// The work-station window of the device list: 180 days, in minutes.
constexpr quint32 kWorkBsWindowMinutes = 259200;

// A non-empty array replaces the list; an empty one (or none) keeps it. An array that is no
// phy list (device_phy_list.h: longer than the channels there are, or naming one the network
// does not have) keeps it too, and is the one case that returns false: there is nothing to note.
bool readPhyNumbers(const QJsonValue& v, QList<vantri_phy_channel_t>& target)
{
    const QJsonArray a = toArray(v);
    // The whole array is checked before the target is touched, so a list is never half replaced:
    // in [10, 99] the 99 names no channel, and the old list stays complete.
    if (!device_phy_list::holds(a))
        return false;
    if (a.isEmpty())
        return true;
    target.clear();
    // An element that is no number passes the check and reads as 0, so ["a", 10] gives phy 0
    // followed by phy 10.
    for (const QJsonValue e : a)
        target.append(link_rules::phyOf(toInt(e)));
    return true;
}

// The key from hexadecimal text: the decoded bytes first, zeros after them, so that a short
// key never keeps bytes of an older one. Fewer than 8 bytes means the device has no key.
void readKey(const QJsonValue& v, vantri_dev_model& device)
{
    const QByteArray bytes = link_rules::hexBytes(toString(v));
    device.key.fill(0);
    // Longer input is cut to key_size and shorter input is padded by the zeros above. Four decoded
    // bytes are still stored, but the test below then marks the device as having no key.
    const int n = qMin(bytes.size(), vantri_dev_model::key_size);
    for (int i = 0; i < n; ++i)
        device.key[size_t(i)] = quint8(bytes[i]);
    device.no_key = bytes.size() < 8;
}

// The members of a station's view, in Qt's key order, through `out` (device_members.h).
template <class Out>
void writeStationView(Out& out, const vantri_dev_model::bs_state& s)
{
    // A new member goes in at its alphabetical place; the text form writes the members in the
    // order of these calls.
    out.member("aver_dl_nsnr", truncToInt(double(s.aver_dl_nsnr)));
    out.member("aver_dl_rssi", double(s.aver_dl_rssi));
    out.member("aver_rssi", double(s.aver_rssi));
    out.member("aver_snr", truncToInt(double(s.aver_snr)));
    // Shown as signed 32-bit, here and for the other ids and counters: 4294967295 appears as -1.
    out.member("bs_id", qint32(s.bs_id));
    out.member("f_offset", truncToInt(s.f_offset));
    out.member("last_hb_ts", link_rules::unixSeconds(s.last_hb_ts));
    out.member("last_success_dl_ts", link_rules::unixSeconds(s.last_success_dl_ts));
    out.member("last_unsuccess_dl_ts", link_rules::unixSeconds(s.last_unsuccess_dl_ts));
    out.member("rating", qint32(s.rating));
}

// The members of the device as the API shows it, in Qt's key order (sorted), so that the
// text form needs no sorting and both forms come from this one list.
template <class Out>
void writeDevice(Out& out, const vantri_dev_model& d)
{
    const vantri_prot_model& p = d.prot_model;
    // The call below demands this output argument; its value is not used here.
    float metric = 0.0f;
    const quint32 workBs = d.calc_work_bs_for_device_by2SNR(kWorkBsWindowMinutes, metric, {});
    // value() gives a default record when the id is not in bs_data, so a device without a work
    // station needs no branch here.
    const vantri_dev_model::bs_state work = d.bs_data.value(workBs);
    // Compared as unsigned, so a negative version counts as a large one: -1 becomes 4294967295 and
    // the crypto counters are shown.
    const bool ciphered = quint32(d.vantri_ver) > 4;

    out.texts("apikeys", d.apikeys);
    out.objects("bs_data", d.visible_bs_data(),
                [](auto& station, const vantri_dev_model::bs_state& s) { writeStationView(station, s); });
    // Stands between "bs_data" and "dl_base_freq" to keep the key order; for versions 0 to 4 both
    // members are left out, not written as 0.
    if (ciphered) {
        out.member("crypto_iter_dl", qint32(d.crypto_iter_dl));
        out.member("crypto_iter_ul", qint32(d.crypto_iter_ul));
    }
    out.member("dl_base_freq", d.dl_base_freq);
    out.numbers("dl_bitrates", p.dl_bitrates);
    out.member("dl_messages_per_ack", p.dl_messages_per_ack);
    out.member("dl_mode", vantri_str_from_mode(p.dl_mode));
    out.member("dl_num_of_retries", p.dl_num_of_retries);
    out.member("dl_phy", ultr::vantri_str_from_phy(p.dl_phy));
    out.member("dl_strength", d.dl_strength);
    out.member("freq_plan", qint32(d.freq_plan));
    out.member("geo_prec", d.geo_prec);
    out.member("hw_type", d.hw_type);
    // The argument picks the outcome: true for the last successful downlink, false for the last
    // failed one.
    out.member("last_success_dl_ts", link_rules::unixSeconds(d.calc_last_success_dl_time(true)));
    out.member("last_unsuccess_dl_ts", link_rules::unixSeconds(d.calc_last_success_dl_time(false)));
    out.member("latitude", d.latitude);
    out.member("longitude", d.longitude);
    out.member("modem_id", qint32(d.modem_id));
    // Without a key the member is missing altogether, so a client can tell this from a pin of 0.
    if (!d.no_key)
        out.member("pin", qint32(d.pin()));
    out.member("protocol", d.protocol);
    out.member("rx_antenna", vantri_str_from_antenna(p.rx_antenna));
    out.member("tx_antenna", vantri_str_from_antenna(p.tx_antenna));
    out.member("ul_base_freq", d.ul_base_freq);
    out.numbers("ul_bitrates", p.ul_bitrates);
    out.member("ul_lasttime", link_rules::unixSeconds(d.ul_lasttime));
    out.member("ul_messages_per_ack", p.ul_messages_per_ack);
    out.member("ul_phy", ultr::vantri_str_from_phy(p.ul_phy));
    out.member("vantri_ver", d.vantri_ver);
    out.member("work_bs", qint32(workBs));
    // A station id of 0 means that no work station was found, and both averages are then 0.
    out.member("work_bs_aver_dl_snr", workBs ? truncToInt(double(work.aver_dl_nsnr)) : 0);
    out.member("work_bs_aver_snr", workBs ? truncToInt(double(work.aver_snr)) : 0);
}

// For the change notes: the number as unsigned 32-bit text, so -1 is noted as 4294967295 although
// the field itself holds -1.
QString unsignedText(const QJsonValue& v) { return QString::number(quint32(toInt(v))); }

// A name a read shows for a value outside its set ("UNKNOWN", "INVALID"): written back, it
// names no value, and the field stays as it is.
bool namesNone(const QJsonValue& v, const char* none) { return v == QJsonValue(QLatin1String(none)); }

} // namespace

template <>
QJsonObject JSONMan::toJson<vantri_dev_model>(const vantri_dev_model& d)
{
    json_members::object_members out;
    writeDevice(out, d);
    return out.take();
}

template <>
QByteArray JSONMan::toJsonText<vantri_dev_model>(const vantri_dev_model& d)
{
    QByteArray text;
    // Room for a usual device, to spare reallocations while writing; a longer text still grows the
    // array.
    text.reserve(2560);
    json_members::text_members out(text);
    writeDevice(out, d);
    // Must follow the last member, as it ends the object.
    out.close();
    return text;
}

template <>
vantri_dev_model JSONMan::fromJson<vantri_dev_model>(const QJsonObject& o)
{
    // Starts from a default record. Members tested with has() keep that default when they are
    // missing; the others are read in any case, from an undefined value if need be.
    vantri_dev_model d;
    vantri_prot_model& p = d.prot_model;
    auto has = [&o](const char* key) { return o.contains(QLatin1String(key)); };
    auto at = [&o](const char* key) { return o.value(QLatin1String(key)); };

    d.modem_id = toUInt32Id(at("modem_id"));
    d.vantri_ver = toInt(at("vantri_ver"));
    d.hw_type = toString(at("hw_type"));
    d.protocol = toString(at("protocol"));
    d.dl_strength = toInt(at("dl_strength"));
    d.ul_base_freq = toInt(at("ul_base_freq"));
    d.dl_base_freq = toInt(at("dl_base_freq"));
    // Without this test the text a read shows for an unknown mode would be looked up as if it were
    // a mode name.
    if (!namesNone(at("dl_mode"), kInvalidModeName))
        p.dl_mode = vantri_mode_from_str(toString(at("dl_mode")));
    if (!namesNone(at("dl_phy"), kUnknownPhyName))
        p.dl_phy = ultr::vantri_fhy_from_str(toString(at("dl_phy")));
    p.dl_num_of_retries = toInt(at("dl_num_of_retries"));

    // The two counts go together, and the uplink one decides: when it is present, both are read.
    if (has("ul_messages_per_ack")) {
        p.ul_messages_per_ack = toInt(at("ul_messages_per_ack"));
        p.dl_messages_per_ack = toInt(at("dl_messages_per_ack"));
    }
    // Only the low 16 bits are kept: 65537 becomes 1.
    if (has("freq_plan"))
        d.freq_plan = quint16(toInt(at("freq_plan")));
    if (has("ul_lasttime"))
        d.ul_lasttime = link_rules::fromUnixSeconds(toInt(at("ul_lasttime")));
    if (has("ul_phy") && !namesNone(at("ul_phy"), kUnknownPhyName))
        p.ul_phy = ultr::vantri_fhy_from_str(toString(at("ul_phy")));
    // Read as a pair as well, with "tx_antenna" deciding for both.
    if (has("tx_antenna")) {
        p.tx_antenna = vantri_antenna_from_str(toString(at("tx_antenna")));
        p.rx_antenna = vantri_antenna_from_str(toString(at("rx_antenna")));
    }
    // A record without a key member is marked as having no key, whatever the default of a new
    // record is.
    if (has("key"))
        readKey(at("key"), d);
    else
        d.no_key = true;
    if (has("crypto_iter_ul"))
        d.crypto_iter_ul = toUInt32Bits(at("crypto_iter_ul"));
    if (has("crypto_iter_dl"))
        d.crypto_iter_dl = toUInt32Bits(at("crypto_iter_dl"));
    // The result is ignored because a new record keeps no change notes; a missing or refused list
    // leaves the default one.
    readPhyNumbers(at("ul_bitrates"), p.ul_bitrates);
    readPhyNumbers(at("dl_bitrates"), p.dl_bitrates);
    return d;
}

template <>
void JSONMan::fromJson<vantri_dev_model>(const QJsonObject& o, vantri_dev_model& d)
{
    // An update that names another device changes nothing and notes nothing.
    if (toUInt32Id(o.value(QLatin1String("modem_id"))) != d.modem_id)
        return;

    vantri_prot_model& p = d.prot_model;
    // An alias for the device's own change text. Each note is appended with a leading space, so
    // text already there is kept and the notes stay apart.
    QString& notes = d.changes;
    auto has = [&o](const char* key) { return o.contains(QLatin1String(key)); };
    auto at = [&o](const char* key) { return o.value(QLatin1String(key)); };

    // From here on a member that is missing leaves its field alone, so an update may carry just
    // the fields to change. Presence alone makes a note, even if the value is the same as before.
    if (has("vantri_ver")) {
        d.vantri_ver = toInt(at("vantri_ver"));
        notes += QStringLiteral(" VANTRIVer:%1").arg(unsignedText(at("vantri_ver")));
    }
    if (has("hw_type")) {
        d.hw_type = toString(at("hw_type"));
        notes += QStringLiteral(" HWType:%1").arg(d.hw_type);
    }
    if (has("protocol")) {
        d.protocol = toString(at("protocol"));
        notes += QStringLiteral(" Prot:%1").arg(d.protocol);
    }
    if (has("dl_strength")) {
        d.dl_strength = toInt(at("dl_strength"));
        notes += QStringLiteral(" DLPow:%1").arg(d.dl_strength);
    }
    if (has("ul_messages_per_ack")) {
        p.ul_messages_per_ack = toInt(at("ul_messages_per_ack"));
        notes += QStringLiteral(" ULMessagesPerAck:%1").arg(unsignedText(at("ul_messages_per_ack")));
    }
    // Tested on its own, unlike in a whole record, so one count can be updated without the other.
    // The antennas below work the same way.
    if (has("dl_messages_per_ack")) {
        p.dl_messages_per_ack = toInt(at("dl_messages_per_ack"));
        notes += QStringLiteral(" DLMessagesPerAck:%1").arg(unsignedText(at("dl_messages_per_ack")));
    }
    if (has("ul_base_freq")) {
        d.ul_base_freq = toInt(at("ul_base_freq"));
        notes += QStringLiteral(" ULBaseFreq:%1").arg(unsignedText(at("ul_base_freq")));
    }
    if (has("dl_base_freq")) {
        d.dl_base_freq = toInt(at("dl_base_freq"));
        notes += QStringLiteral(" DLBaseFreq:%1").arg(unsignedText(at("dl_base_freq")));
    }
    if (has("dl_mode") && !namesNone(at("dl_mode"), kInvalidModeName)) {
        p.dl_mode = vantri_mode_from_str(toString(at("dl_mode")));
        // Noted from the stored mode, so the note shows what the text was taken for.
        notes += QStringLiteral(" DLMode:%1").arg(toString(p.dl_mode));
    }
    if (has("dl_phy") && !namesNone(at("dl_phy"), kUnknownPhyName)) {
        const QString name = toString(at("dl_phy"));
        p.dl_phy = ultr::vantri_fhy_from_str(name);
        // Here the note repeats the name as it was received, not the name of the stored phy.
        notes += QStringLiteral(" DLPhy:%1").arg(name);
    }
    if (has("dl_num_of_retries")) {
        p.dl_num_of_retries = toInt(at("dl_num_of_retries"));
        notes += QStringLiteral(" DLNumOfRetries:%1").arg(unsignedText(at("dl_num_of_retries")));
    }
    if (has("tx_antenna")) {
        p.tx_antenna = vantri_antenna_from_str(toString(at("tx_antenna")));
        notes += QStringLiteral(" TX_Antenna:%1").arg(vantri_str_from_antenna(p.tx_antenna));
    }
    if (has("rx_antenna")) {
        p.rx_antenna = vantri_antenna_from_str(toString(at("rx_antenna")));
        notes += QStringLiteral(" RX_Antenna:%1").arg(vantri_str_from_antenna(p.rx_antenna));
    }
    if (has("key")) {
        readKey(at("key"), d);
        // The note says only that a key was given; the key itself stays out of the change text.
        notes += QStringLiteral(" KEYChanged");
    }
    if (has("crypto_iter_ul")) {
        d.crypto_iter_ul = toUInt32Bits(at("crypto_iter_ul"));
        notes += QStringLiteral(" crypto_iter_ul:%1").arg(d.crypto_iter_ul);
    }
    if (has("crypto_iter_dl")) {
        d.crypto_iter_dl = toUInt32Bits(at("crypto_iter_dl"));
        notes += QStringLiteral(" crypto_iter_dl:%1").arg(d.crypto_iter_dl);
    }
    // The plan and the last uplink time are taken over without a note.
    if (has("freq_plan"))
        d.freq_plan = quint16(toInt(at("freq_plan")));
    if (has("ul_lasttime"))
        d.ul_lasttime = link_rules::fromUnixSeconds(toInt(at("ul_lasttime")));
    if (has("ul_phy") && !namesNone(at("ul_phy"), kUnknownPhyName)) {
        const QString name = toString(at("ul_phy"));
        p.ul_phy = ultr::vantri_fhy_from_str(name);
        notes += QStringLiteral(" ULPhy:%1").arg(name);
    }
    auto bitrates = [&](const char* key, const char* label, QList<vantri_phy_channel_t>& target) {
        // The order matters: readPhyNumbers already replaces the target, so it may run only when
        // the member is there.
        if (!has(key) || !readPhyNumbers(at(key), target))
            return; // a list not taken changes nothing and is not noted
        QString note = QStringLiteral(" %1:[").arg(QLatin1String(label));
        // The numbers come from the request, each followed by a space: [10, 11] is noted as "
        // ULBitrates:[10 11 ]". An empty array is noted as "[]", while the device keeps its old
        // list.
        for (const QJsonValue e : toArray(at(key)))
            note += QStringLiteral("%1 ").arg(toInt(e));
        notes += note + QLatin1Char(']');
    };
    bitrates("ul_bitrates", "ULBitrates", p.ul_bitrates);
    bitrates("dl_bitrates", "DLBitrates", p.dl_bitrates);
}
