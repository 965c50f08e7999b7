// Protocol-buffer station messages: uplinks (Payload) and heartbeats (HeartBeat) inside a
// ComplexMessage, and downlinks as a bare Ack. The decoding follows the JSON rules of the
// same messages, so a station gets the same records in either form.
#include "binary_parser.h"

#include <QString>
#include <exception>

#include "ack.pb.h"
#include "clock.h"
#include "complex_message.pb.h"
#include "downlink_values.h"
#include "json_read.h"
#include "link_rules.h"
#include "protobuf_log.h"

namespace binary_parser {

namespace {

QString qstr(const std::string& s) { return QString::fromStdString(s); }

// A decimal number in a text; 0 when the text is not one.
float decimalText(const std::string& s)
{
    bool ok = false;
    const double d = qstr(s).toDouble(&ok);
    return ok ? float(d) : 0.0f;
}

ultr_model decodePayload(const binary_struct::Payload& p)
{
    ultr_model m;
    m.binary_mark = true;
    // Set before the flags are read, because the branch below goes by it.
    m.generation = link_rules::rawGeneration(qstr(p.msg_type()));
    m.station_id = quint32(p.bs_id());
    m.crc_internal = quint32(p.crc_internal());
    if (m.generation == 2) {
        // Unlike the raw JSON form, the whole value is kept.
        m.crypto_flags = quint32(p.flags());
        m.crypto_iter = quint32(p.crypto_iter());
        m.crypto_mic = quint32(p.crypto_mic());
    } else {
        // Outside generation 2 the flags word goes to the shared header rules, and the crypto
        // fields keep the defaults of a new record.
        link_rules::applyHeaderFlags(m, p.flags());
    }
    m.freq = p.freq_channel();
    m.modem_id = quint32(p.modem_id());
    // The message carries the payload as hexadecimal text, two digits to a byte: "0a1f" becomes
    // the bytes 0x0A and 0x1F. QByteArray::fromHex skips characters that are no hex digits.
    m.payload = QByteArray::fromHex(QByteArray::fromStdString(p.payload()));
    m.phy = link_rules::phyOf(p.phy());
    m.rssi = float(p.signal_rssi());
    m.snr = float(p.signal_snr());
    m.time_detected = link_rules::detectionTime(p.time_detected());
    // The detection time comes from the message, the saving time from this server's clock at the
    // moment of decoding.
    m.time_saved = tarvex::Clock::nowUtc();
    return m;
}

QList<vantri_phy_channel_t> phyList(const google::protobuf::RepeatedField<uint32_t>& values)
{
    // One entry for each number received, in the same order and with duplicates kept.
    QList<vantri_phy_channel_t> out;
    out.reserve(values.size());
    for (uint32_t v : values)
        out.append(link_rules::phyOf(qint32(v)));
    return out;
}

void decodeReceiver(const binary_struct::Receiver& rx, bs_model& bs)
{
    // Kept as a double beside the float in the band, so that the station's noise is truncated from
    // the number received and not from one already rounded to float.
    double firstNoise = 0.0;
    for (const binary_struct::UBand& b : rx.bands()) {
        // Tested before the append below, so it holds in the first pass only.
        if (bs.ul_bands.isEmpty())
            firstNoise = b.noise();
        ul_and_dl_band band;
        // Only the low 16 bits name the plan: 0x10002 is read as 2.
        band.freq_plan = ul_band_freq_plan(quint32(b.ul_freq_plan()) & 0xFFFFu);
        band.bitrates = phyList(b.ul_bitrates());
        band.noise = float(b.noise());
        bs.ul_bands.append(band);
    }
    for (uint32_t f : rx.ul_base_freqs())
        bs.ul_base_freqs.append(f);
    // The station-wide bitrates and noise are those of the first band. Without bands both keep the
    // defaults of the record.
    if (!bs.ul_bands.isEmpty()) {
        bs.ul_bitrates = bs.ul_bands.first().bitrates;
        bs.noise = codec_json::truncToInt(firstNoise);
    }
}

void decodeTransmitter(const binary_struct::Transmitter& tx, bs_model& bs)
{
    // 1 for an enabled transmitter, 2 for a disabled one. A heartbeat with no transmitter part
    // never gets here and leaves the default.
    bs.dl_status = tx.enabled() ? 1 : 2;
    bs.dl_busyness = quint32(codec_json::truncToInt(tx.busyness()));
    bs.dl_aver_busyness = codec_json::truncToInt(tx.busyness_aver());
    bs.max_power = tx.max_power();
    bs.max_duty_cycle = tx.max_duty_cycle();
    bs.lbt = tx.lbt();
    for (int32_t f : tx.dl_base_freqs())
        bs.dl_base_freqs.append(quint32(f));
    for (const binary_struct::DBand& b : tx.bands()) {
        ul_and_dl_band band;
        band.freq_plan = dl_band_freq_plan(quint32(b.dl_freq_plan()) & 0xFFFFu);
        band.bitrates = phyList(b.dl_bitrates());
        bs.dl_bands.append(band);
    }
    // As on the receiving side, the first band stands for the whole station.
    if (!bs.dl_bands.isEmpty())
        bs.dl_bitrates = bs.dl_bands.first().bitrates;
}

void decodeRevisions(const binary_struct::Revision& rev, bs_model& bs)
{
    const QString axRev = qstr(rev.ax_rev());
    // The entries carry no names, so their position tells them apart: fpga, belvo, ax. Keep this
    // order, and add new ones at the end.
    bs.rev_list.append(QString::number(rev.fpga_rev()));
    bs.rev_list.append(qstr(rev.belvo_rev()));
    bs.rev_list.append(axRev);
    bs.ax_build = link_rules::axBuild(axRev);
    bs.hw_rev = qstr(rev.hw_rev());
}

bs_stats decodeStat(const binary_struct::Stat& s, quint32 bsId)
{
    bs_stats st;
    st.ts = link_rules::fromUnixSeconds(s.ts());
    // The id is handed down from the heartbeat, so each statistics record names its station.
    st.bs_id = bsId;
    st.period = s.period();
    st.ul_total = s.ul_total();
    st.ul_modems_total = s.ul_modems_total();
    st.ul_aver_rssi = s.ul_aver_rssi();
    st.aver_noise = s.aver_noise();
    st.dl_total = s.dl_total();
    st.dl_modems_total = s.dl_modems_total();
    st.dl_aver_power = s.dl_aver_power();
    return st;
}

// Every binary heartbeat is read in the full layout, whatever its version and msg_type.
bs_model decodeHeartBeat(const binary_struct::HeartBeat& h)
{
    bs_model bs;
    bs.bs_type = qstr(h.bs_type());
    bs.mode = qstr(h.mode());
    bs.bs_id = quint32(h.bs_id());
    bs.bs_state = h.bs_state();
    // Presence decides, not the value, so a latitude of 0 still counts as a position. A longitude
    // without a latitude is ignored; a latitude without a longitude is stored with 0.
    if (h.has_latitude()) {
        bs.latitude = h.latitude().value();
        bs.longitude = h.has_longitude() ? h.longitude().value() : 0.0;
        bs.gps_lasttime = tarvex::Clock::nowUtc();
    }
    bs.temperature = h.temperature();
    bs.fpga_temperature = codec_json::truncToInt(h.fpga_temperature());
    // Widened through quint32, so a time with the top bit set stays positive: -1 becomes
    // 4294967295 and not a moment before 1970.
    bs.last_hb_time = link_rules::fromUnixSeconds(qint64(quint32(h.time_published())));
    if (h.has_receiver())
        decodeReceiver(h.receiver(), bs);
    if (h.has_transmitter())
        decodeTransmitter(h.transmitter(), bs);
    if (h.has_bs_revisions())
        decodeRevisions(h.bs_revisions(), bs);
    // Needs bs.bs_id, which is set above.
    for (const binary_struct::Stat& s : h.stats())
        bs.stats.append(decodeStat(s, bs.bs_id));
    if (h.has_gsm_data()) {
        bs.sim_number = qstr(h.gsm_data().sim_number());
        bs.gsm_balance = decimalText(h.gsm_data().balance());
        bs.gsm_rssi = decimalText(h.gsm_data().rssi());
    }
    return bs;
}

} // namespace

// Holds the parsed message and the error text; the part of the parser that knows protobuf.
class ProtobufParser {
public:
    virtual ~ProtobufParser() = default;

    binary_struct::ComplexMessage message;
    std::string error;
};

class Parser::Impl : public ProtobufParser {
public:
    explicit Impl(const QByteArray& body)
    {
        // Taken first because both error texts end with it.
        const std::string size = std::to_string(body.size());
        try {
            if (!message.ParseFromArray(body.constData(), body.size())) {
                // A failed parse can leave some fields filled. After Clear neither has_payload()
                // nor has_heartbeat() holds, so both Is... tests answer false and the getters
                // return default records.
                message.Clear();
                error = "cannot parse from binary array, size= " + size;
            }
        } catch (const std::exception& e) {
            message.Clear();
            error = std::string("exception during message parsing: ") + e.what() + ", message size: " + size;
        }
    }
};

Parser::Parser(const QByteArray& body)
{
    // Comes before Impl is built, since the parsing happens in its constructor and protobuf may
    // log during it.
    codec_protobuf::routeLogToMainLog();
    impl = std::make_unique<Impl>(body);
}

// Defined here because unique_ptr can only delete a complete type, and the header just declares
// Impl.
Parser::~Parser() = default;

std::string Parser::GetError() const { return impl->error; }

bool Parser::IsPayload() const
{
    // Both must agree: a message typed MsgHb that holds a payload is neither a payload nor a
    // heartbeat.
    return impl->message.type() == binary_struct::MsgPl && impl->message.has_payload();
}

bool Parser::IsHeartBeat() const
{
    return impl->message.type() == binary_struct::MsgHb && impl->message.has_heartbeat();
}

ultr_model Parser::GetPayload() const
{
    // Decodes anew on each call, so two calls can differ in time_saved.
    return IsPayload() ? decodePayload(impl->message.payload()) : ultr_model();
}

bs_model Parser::GetHeartBeat() const
{
    return IsHeartBeat() ? decodeHeartBeat(impl->message.heartbeat()) : bs_model();
}

QByteArray Parser::fromDL(const dltr& dl)
{
    // The JSON form of a downlink starts from the same call, so a rule about the values belongs
    // there and not in the setters below.
    const downlink_values v = downlinkValues(dl);
    binary_struct::Ack ack;
    ack.set_modem_id(v.modem_id);
    ack.set_frequency(v.frequency);
    ack.set_time_outdate(v.time_outdate);
    ack.set_signal_strength(v.signal_strength);
    ack.set_payload(v.payload.toStdString());
    ack.set_f_system(v.f_system);
    ack.set_f_ack(v.f_ack);
    ack.set_f_multi(v.f_multi);
    ack.set_phy(v.phy.toStdString());
    ack.set_type(v.type);
    ack.set_iterator(v.iterator);
    ack.set_vantri_ver(v.vantri_ver);
    ack.set_priority(v.priority);
    ack.set_placeholder(v.placeholder.toStdString());
    ack.set_crypto_iter(v.crypto_iter);
    ack.set_crypto_mic(v.crypto_mic);
    ack.set_crypto_flags(v.crypto_flags);
    ack.set_preambula(v.preambula);

    const size_t size = ack.ByteSizeLong();
    // Checked before the cast below, which would turn a larger size into a wrong int.
    if (size > size_t(std::numeric_limits<int>::max()))
        return QByteArray();
    // Left uninitialized because serialization fills the whole array, which is made exactly as
    // long as the message.
    QByteArray out(int(size), Qt::Uninitialized);
    if (!ack.SerializeToArray(out.data(), out.size()))
        return QByteArray();
    return out;
}

bool IsSupportPB() { return true; }

} // namespace binary_parser
