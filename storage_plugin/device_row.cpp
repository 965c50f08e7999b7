/*
 * Turns a stored device row into a model, and a model's phy lists, station map and key back into
 * column values. to_model drives the reading: it takes columns by position and passes the JSON and
 * key columns to read_bs_data, read_phys and read_key. bs_data_text, phys_text and key_blob write
 * what those read, so an element's position or number form has to change on both sides together.
 */
#include "device_row.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QVariant>
#include <cmath>
#include <vector>

#include "database.h"
#include "json_text.h"
#include "repository_support.h"
#include "ultr.h"

namespace device_row {

namespace {

using repository_support::from_time_t;
using repository_support::time_t_of;

QJsonArray parse_array(const QString& text)
{
    // Text that does not parse and JSON that is an object both come back as an empty array, so
    // callers cannot tell them from a stored [].
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isArray() ? doc.array() : QJsonArray();
}

// A stored per-station number; anything that is not a number reads as 0.
double number(const QJsonArray& entry, int index)
{
    return index < entry.size() ? entry.at(index).toDouble(0.0) : 0.0;
}

// An unsigned 32-bit value written as its signed form (or as the unsigned one).
quint32 bits32(double v)
{
    // The step through qint64 matters: converting a negative double straight to an unsigned type
    // is undefined. Both -1 and 4294967295 come out as 4294967295.
    return static_cast<quint32>(static_cast<qint64>(v));
}

int truncated(double v)
{
    return static_cast<int>(std::trunc(v));
}

} // namespace

QString phy_name(vantri_phy_channel_t phy)
{
    return ultr::vantri_str_from_phy(phy);
}

const QByteArray& phy_name_utf8(vantri_phy_channel_t phy)
{
    // Every phy a packet can name lies below 64; the rest share the name of one outside.
    static const std::vector<QByteArray> names = [] {
        std::vector<QByteArray> all;
        for (int p = 0; p <= 64; ++p)
            all.push_back(phy_name(static_cast<vantri_phy_channel_t>(p)).toUtf8());
        return all;
    }();
    const int p = static_cast<int>(phy);
    // Slot 64 holds the shared name, so a negative value or one above 63 cannot index outside the
    // 65 entries.
    return names[size_t(p >= 0 && p < 64 ? p : 64)];
}

vantri_phy_channel_t phy_of_name(const QString& name)
{
    return ultr::vantri_fhy_from_str(name);
}

QByteArray phys_text(const QList<vantri_phy_channel_t>& phys)
{
    JsonArrayText text;
    for (vantri_phy_channel_t p : phys)
        text.number(qint64(p));
    return text.finish();
}

void read_phys(const QString& text, QList<vantri_phy_channel_t>& phys)
{
    const QJsonArray array = parse_array(text);
    // Checked before the clear, so an empty or unreadable column leaves the caller's list as it
    // was.
    if (array.isEmpty())
        return;
    phys.clear();
    for (const QJsonValue& v : array) {
        bool ok = false;
        // Going through text accepts a number stored as a string: "7" reads as 7, while 7.5 or
        // true is no integer text and gives 0.
        const int n = v.toVariant().toString().toInt(&ok, 10);
        phys.append(static_cast<vantri_phy_channel_t>(ok ? n : 0));
    }
}

QByteArray bs_data_text(const QMap<quint32, vantri_dev_model::bs_state>& stations)
{
    JsonArrayText text;
    for (auto it = stations.constBegin(); it != stations.constEnd(); ++it) {
        const vantri_dev_model::bs_state& s = it.value();
        text.beginArray();
        // Unsigned fields go out in signed 32-bit form: id 4294967295 is written as -1, and bits32
        // restores it on reading.
        text.number(qint64(qint32(s.bs_id)));
        text.number(qint64(qint32(s.rating)));
        text.number(qint64(truncated(s.f_offset)));
        text.number(qint64(truncated(s.aver_snr)));
        text.number(qint64(qint32(time_t_of(s.last_hb_ts))));
        text.number(qint64(qint32(time_t_of(s.last_success_dl_ts))));
        text.number(qint64(qint32(time_t_of(s.last_unsuccess_dl_ts))));
        text.number(qint64(truncated(s.aver_dl_nsnr)));
        text.number(static_cast<double>(s.aver_rssi));
        text.number(static_cast<double>(s.aver_dl_rssi));
        text.endArray();
    }
    return text.finish();
}

QMap<quint32, vantri_dev_model::bs_state> read_bs_data(const QString& text)
{
    QMap<quint32, vantri_dev_model::bs_state> stations;
    const QJsonArray all = parse_array(text);
    for (const QJsonValue& element : all) {
        const QJsonArray entry = element.toArray();
        const quint32 id = bits32(number(entry, 0));
        // A repeated id reuses the station made before: later values overwrite it, and trailing
        // fields missing from the later entry keep the earlier ones.
        vantri_dev_model::bs_state& s = stations[id];
        s.bs_id = id;
        s.rating = bits32(number(entry, 1));
        s.f_offset = truncated(number(entry, 2));
        s.aver_snr = static_cast<float>(truncated(number(entry, 3)));
        s.last_hb_ts = from_time_t(bits32(number(entry, 4)));
        // An entry of exactly six elements takes this branch too; its missing index 6 reads as 0,
        // the same input the other branch uses.
        if (entry.size() >= 6) {
            s.last_success_dl_ts = from_time_t(bits32(number(entry, 5)));
            s.last_unsuccess_dl_ts = from_time_t(bits32(number(entry, 6)));
        } else {
            s.last_success_dl_ts = from_time_t(0);
            s.last_unsuccess_dl_ts = from_time_t(0);
        }
        // Without these trailing elements the fields keep what the station already holds.
        if (entry.size() > 7)
            s.aver_dl_nsnr = static_cast<float>(truncated(number(entry, 7)));
        if (entry.size() > 8)
            s.aver_rssi = static_cast<float>(number(entry, 8));
        if (entry.size() > 9)
            s.aver_dl_rssi = static_cast<float>(number(entry, 9));
    }
    return stations;
}

QByteArray key_blob(const vantri_dev_model& device)
{
    if (device.no_key)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(device.key.data()), vantri_dev_model::key_size).toHex().toUpper();
}

void read_key(const std::optional<QByteArray>& stored, vantri_dev_model& device)
{
    if (!stored || stored->isEmpty()) {
        device.no_key = true;
        return;
    }
    // Characters other than hexadecimal digits are skipped; with an odd count the first
    // digit alone is the first byte.
    const QByteArray bytes = QByteArray::fromHex(*stored);
    if (bytes.size() < 8) {
        device.no_key = true;
        return;
    }
    // A shorter key than 32 bytes fills the first bytes; the rest stays zero.
    device.key.fill(0);
    // Bytes past the key size are dropped: 40 decoded bytes fill the key with the first 32.
    const int n = qMin(bytes.size(), vantri_dev_model::key_size);
    for (int i = 0; i < n; ++i)
        device.key[static_cast<std::size_t>(i)] = static_cast<quint8>(bytes.at(i));
}

vantri_dev_model to_model(const row_t& r)
{
    vantri_dev_model m;
    vantri_prot_model& p = m.prot_model;
    // value() marks a column the row must have, value_or one that may be NULL. The cast gives back
    // ids above 2147483647, which are bound as negative 32-bit numbers.
    m.modem_id = static_cast<quint32>(std::get<10>(r).value());
    m.batch_id = static_cast<quint32>(std::get<0>(r).value_or(0));
    p.dl_payload_len = 8;
    p.ul_payload_len = 8;

    m.vantri_ver = std::get<1>(r).value();
    m.dl_strength = std::get<2>(r).value();
    p.ul_messages_per_ack = std::get<3>(r).value();
    m.ul_base_freq = std::get<4>(r).value();
    p.dl_mode = static_cast<vantri_mode_t>(std::get<5>(r).value());
    p.dl_messages_per_ack = std::get<7>(r).value();
    // The handshake mode has no column of its own and follows from the ack count: 0 means none,
    // another value simple.
    p.handshake_mode =
        p.dl_messages_per_ack != 0 ? vantri_prot_model::HANDSHAKE_SIMPLE : vantri_prot_model::HANDSHAKE_NONE;
    m.dl_base_freq = std::get<8>(r).value();
    p.dl_num_of_retries = std::get<13>(r).value();
    p.tx_antenna = static_cast<vantri_rf_antenna_t>(std::get<14>(r).value());
    p.rx_antenna = static_cast<vantri_rf_antenna_t>(std::get<15>(r).value());
    m.crypto_iter_ul = static_cast<quint32>(std::get<19>(r).value());
    m.crypto_iter_dl = static_cast<quint32>(std::get<20>(r).value());
    // Keeps the low 16 bits: 65537 becomes 1 and -1 becomes 65535.
    m.freq_plan = static_cast<quint16>(std::get<24>(r).value() & 0xffff);

    p.dl_phy = phy_of_name(std::get<6>(r).value());
    p.ul_phy = phy_of_name(std::get<26>(r).value());

    m.hw_type = std::get<11>(r).value_or(QString());
    m.protocol = std::get<12>(r).value_or(QString());

    m.bs_data = read_bs_data(std::get<16>(r).value_or(QString()));
    m.last_success_dl_time = m.calc_last_success_dl_time(true);
    m.last_unsuccess_dl_time = m.calc_last_success_dl_time(false);

    // A NULL list arrives as empty text, so read_phys leaves the model's own list in place.
    read_phys(std::get<17>(r).value_or(QString()), p.ul_bitrates);
    read_phys(std::get<18>(r).value_or(QString()), p.dl_bitrates);

    m.latitude = std::get<21>(r).value_or(0.0);
    m.longitude = std::get<22>(r).value_or(0.0);
    m.geo_prec = std::get<23>(r).value_or(0.0);

    m.ul_lasttime = time_from_column(std::get<25>(r).value_or(0));
    read_key(std::get<9>(r), m);
    return m;
}

} // namespace device_row
