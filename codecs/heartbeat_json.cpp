// Station heartbeat JSON: the full layout ("beat_vantri_e": receiver and transmitter bands,
// revisions, statistics, GSM data) and the legacy layout (every other "beat_*": one
// receiver_0 object, flat lists, station type "TOLVA"). Nothing is rejected.
#include "json_man.h"

#include "clock.h"
#include "json_read.h"
#include "link_rules.h"

using namespace codec_json;

namespace {

// Converts the array element by element, so the result keeps the array's order and length; nothing
// is filtered or merged.
QList<vantri_phy_channel_t> phyList(const QJsonValue& v)
{
    QList<vantri_phy_channel_t> out;
    for (const QJsonValue e : toArray(v))
        out.append(link_rules::phyOf(toInt(e)));
    return out;
}

// Legacy phy lists are converted like variants (numbers rounded, digit strings accepted).
QList<vantri_phy_channel_t> variantPhyList(const QJsonValue& v)
{
    QList<vantri_phy_channel_t> out;
    for (const QJsonValue e : toArray(v))
        out.append(link_rules::phyOf(qint32(variantToUInt(e))));
    return out;
}

// Both layouts read their frequency lists through this one, with the same conversion that
// variantPhyList uses.
QList<quint32> frequencyList(const QJsonValue& v)
{
    QList<quint32> out;
    for (const QJsonValue e : toArray(v))
        out.append(variantToUInt(e));
    return out;
}

// Latitude alone decides whether there is a position. Without that key all three fields stay as
// bs_model set them up; with it, longitude is read without a check of its own.
void readPosition(const QJsonObject& o, bs_model& bs)
{
    if (!o.contains(QLatin1String("latitude")))
        return;
    bs.latitude = toDouble(o.value(QLatin1String("latitude")));
    bs.longitude = toDouble(o.value(QLatin1String("longitude")));
    // The fix is stamped with the clock at decoding, not with the message's time_published.
    bs.gps_lasttime = tarvex::Clock::nowUtc();
}

// Fills the per-band list first, then copies the first band into the flat ul_bitrates and noise,
// the same fields that decodeLegacy sets directly.
void readReceiver(const QJsonObject& rx, bs_model& bs)
{
    for (const QJsonValue e : toArray(rx.value(QLatin1String("bands")))) {
        const QJsonObject b = toObject(e);
        ul_and_dl_band band;
        band.freq_plan = ul_band_freq_plan(toUInt32Bits(b.value(QLatin1String("ul_freq_plan"))));
        band.bitrates = phyList(b.value(QLatin1String("ul_bitrates")));
        band.noise = float(toDouble(b.value(QLatin1String("noise"))));
        bs.ul_bands.append(band);
    }
    bs.ul_base_freqs = frequencyList(rx.value(QLatin1String("ul_base_freqs")));
    // first() must not be called on an empty list, so with no bands the flat fields keep their
    // initial values. The band keeps the fractional noise while the flat field loses it: -112.7
    // becomes -112.
    if (!bs.ul_bands.isEmpty()) {
        bs.ul_bitrates = bs.ul_bands.first().bitrates;
        bs.noise = truncToInt(bs.ul_bands.first().noise);
    }
}

// Handles the downlink side like readReceiver: all bands go into dl_bands, and the first one also
// supplies the flat bitrate list.
void readTransmitter(const QJsonObject& tx, bs_model& bs)
{
    // The status is coded 1 for enabled and 2 for not enabled; decodeLegacy produces the same two
    // codes from a number.
    bs.dl_status = toBool(tx.value(QLatin1String("enabled"))) ? 1 : 2;
    bs.dl_busyness = quint32(truncToInt(toDouble(tx.value(QLatin1String("busyness")))));
    bs.dl_aver_busyness = truncToInt(toDouble(tx.value(QLatin1String("busyness_aver"))));
    bs.max_power = toInt(tx.value(QLatin1String("max_power")));
    bs.max_duty_cycle = toInt(tx.value(QLatin1String("max_duty_cycle")));
    bs.lbt = toBool(tx.value(QLatin1String("lbt")));
    bs.dl_base_freqs = frequencyList(tx.value(QLatin1String("dl_base_freqs")));
    for (const QJsonValue e : toArray(tx.value(QLatin1String("bands")))) {
        const QJsonObject b = toObject(e);
        // Noise is not set here; only receiver bands carry it.
        ul_and_dl_band band;
        band.freq_plan = dl_band_freq_plan(toUInt32Bits(b.value(QLatin1String("dl_freq_plan"))));
        band.bitrates = phyList(b.value(QLatin1String("dl_bitrates")));
        bs.dl_bands.append(band);
    }
    if (!bs.dl_bands.isEmpty())
        bs.dl_bitrates = bs.dl_bands.first().bitrates;
}

// rev_list is positional: FPGA revision, belvo_rev, ax_rev. All three are appended whether or not
// their keys are present, so ax_rev is at index 2 for this layout.
void readRevisions(const QJsonObject& rev, bs_model& bs)
{
    const QString axRev = toString(rev.value(QLatin1String("ax_rev")));
    bs.rev_list.append(QString::number(toInt(rev.value(QLatin1String("fpga_rev")))));
    bs.rev_list.append(toString(rev.value(QLatin1String("belvo_rev"))));
    bs.rev_list.append(axRev);
    bs.ax_build = link_rules::axBuild(axRev);
    bs.hw_rev = toString(rev.value(QLatin1String("hw_rev")));
}

// Needs bs.bs_id to be set already, since each entry copies it. Entries are appended in array
// order.
void readStats(const QJsonValue& v, bs_model& bs)
{
    for (const QJsonValue e : toArray(v)) {
        const QJsonObject s = toObject(e);
        bs_stats st;
        st.ts = link_rules::fromUnixSeconds(toInt(s.value(QLatin1String("ts"))));
        st.bs_id = bs.bs_id; // the heartbeat's station, whatever the element says
        st.period = toInt(s.value(QLatin1String("period")));
        st.ul_total = toInt(s.value(QLatin1String("ul_total")));
        st.ul_modems_total = toInt(s.value(QLatin1String("ul_modems_total")));
        st.ul_aver_rssi = toInt(s.value(QLatin1String("ul_aver_rssi")));
        st.aver_noise = toInt(s.value(QLatin1String("aver_noise")));
        st.dl_total = toInt(s.value(QLatin1String("dl_total")));
        st.dl_modems_total = toInt(s.value(QLatin1String("dl_modems_total")));
        st.dl_aver_power = toInt(s.value(QLatin1String("dl_aver_power")));
        bs.stats.append(st);
    }
}

void readGsm(const QJsonObject& gsm, bs_model& bs)
{
    bs.sim_number = toString(gsm.value(QLatin1String("sim_number")));
    bs.gsm_balance = float(toDouble(gsm.value(QLatin1String("balance"))));
    bs.gsm_rssi = float(toDouble(gsm.value(QLatin1String("rssi"))));
}

// The station id has to be read before readStats runs. The receiver, transmitter and revision
// readers run even when their objects are absent, so dl_status and the three rev_list entries are
// set regardless.
void decodeFull(const QJsonObject& o, bs_model& bs)
{
    bs.bs_type = toString(o.value(QLatin1String("bs_type")));
    bs.mode = toString(o.value(QLatin1String("mode")));
    bs.bs_id = toUInt32Bits(o.value(QLatin1String("bs_id")));
    bs.bs_state = toInt(o.value(QLatin1String("bs_state")));
    readPosition(o, bs);
    bs.temperature = truncToInt(toDouble(o.value(QLatin1String("temperature"))));
    bs.fpga_temperature = truncToInt(toDouble(o.value(QLatin1String("fpga_temperature"))));
    bs.last_hb_time = link_rules::fromUnixSeconds(toInt(o.value(QLatin1String("time_published"))));
    readReceiver(toObject(o.value(QLatin1String("receiver"))), bs);
    readTransmitter(toObject(o.value(QLatin1String("transmitter"))), bs);
    readRevisions(toObject(o.value(QLatin1String("bs_revisions"))), bs);
    // Statistics and GSM data are optional: without the key the reader is not called and the
    // fields stay untouched.
    if (o.contains(QLatin1String("stats")))
        readStats(o.value(QLatin1String("stats")), bs);
    if (o.contains(QLatin1String("gsm_data")))
        readGsm(toObject(o.value(QLatin1String("gsm_data"))), bs);
}

// Fills only the flat fields. Band lists, statistics, GSM data, hw_rev, fpga_temperature,
// ul_base_freqs and the power and duty limits keep their bs_model defaults.
void decodeLegacy(const QJsonObject& o, bs_model& bs)
{
    bs.bs_type = QStringLiteral("TOLVA");
    bs.mode = QString();
    bs.bs_id = toUInt32Bits(o.value(QLatin1String("station_id")));
    bs.bs_state = toInt(o.value(QLatin1String("tolva_state")));
    readPosition(o, bs);
    bs.temperature = truncToInt(toDouble(o.value(QLatin1String("temperature"))));
    bs.last_hb_time = link_rules::fromUnixSeconds(toInt(o.value(QLatin1String("time_published"))));

    const QJsonObject rx = toObject(o.value(QLatin1String("receiver_0")));
    // Here the transmitter state is a number: 0 gives status 2, anything else gives 1.
    bs.dl_status = toInt(rx.value(QLatin1String("transmitter"))) == 0 ? 2 : 1;
    bs.dl_busyness = quint32(truncToInt(toDouble(rx.value(QLatin1String("busyness")))));
    bs.dl_aver_busyness = truncToInt(toDouble(rx.value(QLatin1String("busyness_aver"))));
    bs.noise = truncToInt(toDouble(rx.value(QLatin1String("noise"))));

    // The bitrate and frequency lists sit at the top level of the message, not inside receiver_0.
    bs.dl_bitrates = variantPhyList(o.value(QLatin1String("dl_bitrates")));
    bs.ul_bitrates = variantPhyList(o.value(QLatin1String("ul_bitrates")));
    // The key is singular in this layout, unlike dl_base_freqs in the full one.
    bs.dl_base_freqs = frequencyList(o.value(QLatin1String("dl_base_freq")));

    // artix_rev takes the first position, which fpga_rev holds in the full layout.
    bs.rev_list.append(QString::number(toInt(o.value(QLatin1String("artix_rev")))));
    bs.rev_list.append(toString(o.value(QLatin1String("belvo_rev"))));
    // Without this key rev_list has two entries instead of three and ax_build is not set, so index
    // 2 may not exist for a legacy station.
    if (o.contains(QLatin1String("ax_rev"))) {
        const QString axRev = toString(o.value(QLatin1String("ax_rev")));
        bs.rev_list.append(axRev);
        bs.ax_build = link_rules::axBuild(axRev);
    }
}

} // namespace

// Picks the layout by an exact match on msg_type. Any other value falls through to the legacy
// reader, without a check that it begins with "beat_".
template <>
bs_model JSONMan::fromJson<bs_model>(const QJsonObject& o)
{
    bs_model bs;
    if (toString(o.value(QLatin1String("msg_type"))) == QLatin1String("beat_vantri_e"))
        decodeFull(o, bs);
    else
        decodeLegacy(o, bs);
    return bs;
}
