// Downlink values for a station. Newer device revisions (vantri_ver above 1) get the two CRC
// bytes after the payload and a bracketed placeholder that the station fills in itself;
// older ones get a time placeholder spliced into the payload text in place of 4 bytes.
#include "downlink_values.h"

#include "json_read.h"
#include "link_rules.h"
#include "logger.h"
#include "ultr.h"

namespace {

QByteArray packetBytes(const ultr_model& m, quint32 vantriVer)
{
    QByteArray bytes = m.payload;
    if (vantriVer > 1) {
        bytes.append(char(m.crc_internal & 0xFFu));
        bytes.append(char((m.crc_internal >> 8) & 0xFFu));
    }
    return bytes;
}

// Replaces the 8 hex digits of the 4 payload bytes at `offset` by the placeholder text. An
// offset that does not address 4 bytes inside the payload leaves the payload as it is.
void spliceTime(QString& payloadHex, qint64 offset, const QString& text, quint32 modemId)
{
    const qint64 pos = offset * 2;
    if (offset < 0 || pos + 8 > payloadHex.size()) {
        log_operator(_logger(), DEBUG) << "Placeholder offset " << offset << " is outside the "
                                       << qint64(payloadHex.size() / 2) << "-byte payload of modem "
                                       << modemId << "; payload sent unchanged";
        return;
    }
    payloadHex.replace(int(pos), 8, text);
}

} // namespace

downlink_values downlinkValues(const dltr& dl)
{
    const ultr_model& m = dl.get_model();
    downlink_values v;
    v.modem_id = m.modem_id;
    v.frequency = codec_json::truncToInt(dl.frequency);
    v.time_outdate = quint32(link_rules::unixSeconds(dl.time_outdate));
    v.signal_strength = codec_json::truncToInt(double(dl.power));
    v.f_system = m.f_system ? 1 : 0;
    v.f_ack = m.f_ack ? 1 : 0;
    v.f_multi = m.f_multi ? 1 : 0;
    v.phy = ultr::vantri_str_from_phy(dl.phy);
    v.iterator = m.iterator & 0x1Fu;
    v.vantri_ver = quint32(dl.vantri_ver);
    v.priority = quint32(dl.priority);
    v.crypto_iter = qint32(m.crypto_iter);
    v.crypto_mic = qint32(m.crypto_mic);
    v.crypto_flags = qint32(m.crypto_flags);
    v.preambula = qint32(m.preambula);
    v.payload = QString::fromLatin1(packetBytes(m, v.vantri_ver).toHex().toUpper());

    QString p = dl.placeholder;
    if (!p.isEmpty()) {
        const int comma = p.indexOf(QLatin1Char(','));
        bool ok = false;
        const int parsed = (comma < 0 ? p : p.left(comma)).toInt(&ok, 10);
        const qint64 offset = ok ? parsed : 0;
        if (p.contains(QLatin1String("TIME"))) {
            if (comma >= 0)
                p = p.mid(comma + 1);
            if (v.vantri_ver <= 1)
                spliceTime(v.payload, offset, p, v.modem_id);
        }
    }
    v.placeholder = v.vantri_ver <= 1 ? QString() : QLatin1Char('[') + p + QLatin1Char(']');
    return v;
}
