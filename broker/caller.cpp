/*
 * Bridges the server and one outside application over AMQP in both directions. Outgoing, ul_out
 * and dl_status_change have a const builder turn their record into JSON and publish it only if
 * something came back; both builders ask forwards first. Incoming, a body from the consumer
 * reaches listen, which parses it, drops what another shard owns, accepts only "sendpayload", lets
 * parseOperation fill a downlink and emits it through dl_in. Rejected operations are logged, while
 * those of another shard are dropped silently.
 */
#include "caller.h"

#include "clock.h"
#include "downlink_payload.h"
#include "json_duplicate_keys.h"
#include "logger.h"
#include "phy.h"
#include "ultr.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <cmath>

const QByteArray caller::routing_key = QByteArrayLiteral("backend.caller");

namespace {


// Unix seconds with the milliseconds as the fraction.
double unixSeconds(const QDateTime& t)
{
    // Whole seconds and the remainder are converted apart: 1700000000250 ms gives 1700000000 +
    // 0.25. An invalid time becomes 0.0.
    return t.isValid() ? double(t.toMSecsSinceEpoch() / 1000) + double(t.toMSecsSinceEpoch() % 1000) / 1000.0 : 0.0;
}

// An integral JSON number; anything else (fraction, text, bool, null) reads as 0.
qint64 integral(const QJsonValue& v)
{
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // The range is tested before the cast because converting a double outside qint64's range is
    // undefined. Up to 9.0e15, just under 2^53, a double still holds whole numbers exactly.
    if (std::floor(d) != d || std::fabs(d) > 9.0e15)
        return 0;
    return qint64(d);
}

// "modem_full_id" is a decimal text; anything else is identifier 0.
qint64 modemFullId(const QJsonObject& op)
{
    bool ok = false;
    // A JSON number is not text: toString() then gives an empty string, the conversion fails and
    // the identifier is 0, just as for a missing key.
    const qint64 id = op.value(QStringLiteral("modem_full_id")).toString().toLongLong(&ok, 10);
    return ok ? id : 0;
}

} // namespace

caller::caller(const ampq_api_settings& settings, bool quiet, Shard shard, QObject* parent)
    : QObject(parent),
      publisher_(settings.login, settings.exchange, settings.vhost),
      consumer_(settings, shard.count, shard.index),
      quiet_(quiet),
      shard_(shard)
{
    connect(&consumer_, &rabbit_man_ul::data_received, this, &caller::listen);
}

caller::~caller() = default;

float caller::normalised_snr(float snr, vantri_phy_channel_t phy)
{
    const quint16 rate = phy_bitrate(phy);
    // Without this return the logarithm of 0 would make the result minus infinity.
    if (rate == 0)
        return snr;
    // A rate of 50 adds nothing; a rate of 500 with an SNR of 5 gives 10 * log10(10) + 5 = 15.
    return 10.0f * std::log10(float(rate) / 50.0f) + snr;
}

// The one gate for uplinks and downlink statuses alike. Quiet mode stops both for every device;
// otherwise the hardware type decides, by exact match for "TERNA5" and by substring for "_stm",
// both case-sensitive.
bool caller::forwards(const vantri_dev_model& dev) const
{
    if (quiet_)
        return false;
    if (dev.hw_type == QLatin1String("TERNA5"))
        return false;
    if (dev.hw_type.contains(QLatin1String("_stm")))
        return false;
    return true;
}

QByteArray caller::ul_message(const ultr_model& message, const vantri_dev_model& dev) const
{
    if (!forwards(dev))
        return {};
    QJsonObject o;
    o.insert(QStringLiteral("modem_id"), qint32(dev.modem_id));
    o.insert(QStringLiteral("station_id"), QString::number(qint32(message.station_id)));
    // Keeps the low five bits, so the value sent runs from 0 to 31: 37 goes out as "5".
    o.insert(QStringLiteral("iterator"), QString::number(message.iterator & 31));
    o.insert(QStringLiteral("payload"), QString::fromLatin1(message.payload.toHex().toUpper()));
    o.insert(QStringLiteral("signal_rssi"), QString::number(qint32(message.rssi)));
    // The cast cuts the fraction towards zero after normalising, so 7.9 is sent as "7" and -3.7 as
    // "-3".
    o.insert(QStringLiteral("signal_snr"), QString::number(qint32(normalised_snr(message.snr, message.phy))));
    o.insert(QStringLiteral("time_detected"), unixSeconds(message.time_detected));
    o.insert(QStringLiteral("time_received"), unixSeconds(message.time_saved));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray caller::dl_status_message(const dlapp_model& downlink, const vantri_dev_model& dev) const
{
    if (!forwards(dev))
        return {};
    // These two states are not final, so there is no result to report yet.
    if (downlink.status == dlapp_model::dl_queued || downlink.status == dlapp_model::dl_inprocess)
        return {};
    QJsonObject o;
    o.insert(QStringLiteral("modem_id"), qint32(downlink.modem_id));
    o.insert(QStringLiteral("status_id"), downlink.tag_id);
    if (downlink.status == dlapp_model::dl_success)
        o.insert(QStringLiteral("payload"), QStringLiteral("!dl_success"));
    else if (downlink.status == dlapp_model::dl_fault)
        o.insert(QStringLiteral("payload"), QStringLiteral("!dl_error"));
    // A status comes from no radio reception. The zeros keep every key that ul_message writes,
    // with the same text type, so both messages can be read alike; only "status_id" is extra.
    o.insert(QStringLiteral("station_id"), QStringLiteral("0"));
    o.insert(QStringLiteral("iterator"), QStringLiteral("0"));
    o.insert(QStringLiteral("signal_rssi"), QStringLiteral("0"));
    o.insert(QStringLiteral("signal_snr"), QStringLiteral("0"));
    const double posted = unixSeconds(downlink.posted_time);
    o.insert(QStringLiteral("time_detected"), posted);
    o.insert(QStringLiteral("time_received"), posted);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

void caller::ul_out(const ultr_model& message, const vantri_dev_model& dev)
{
    const QByteArray json = ul_message(message, dev);
    if (!json.isEmpty())
        publisher_.publish_string(json, routing_key);
}

void caller::dl_status_change(const dlapp_model& downlink, const vantri_dev_model& dev)
{
    const QByteArray json = dl_status_message(downlink, dev);
    if (!json.isEmpty())
        publisher_.publish_string(json, routing_key);
}

void caller::listen(const QByteArray& json)
{
    // A repeated key keeps its last value, as Qt's parser has it (see json_duplicate_keys.h).
    QJsonParseError error;
    const QJsonDocument doc = codec_json::parseJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        log_operator(_logger(), ERROR) << "JSON parse error: " << error.errorString();
        return;
    }
    const QJsonObject op = doc.object(); // not an object: read as one without keys
    // Tested before the type and the fields are looked at, so this instance logs nothing about
    // operations that another shard handles.
    if (!belongsToThisInstance(op))
        return;
    // Only the first entry of "operations" counts. A missing key, an empty array or an entry that
    // is not text gives an empty type, which is logged as unknown below.
    const QString type = op.value(QStringLiteral("operations")).toArray().first().toString();
    if (type != QLatin1String("sendpayload")) {
        log_operator(_logger(), ERROR) << "JSON unknown type: " << type;
        return;
    }
    dlapp_model downlink;
    if (!parseOperation(op, downlink))
        return;
    // The signal carries a reference to this local, which is gone once listen returns, so a
    // receiver has to take what it needs while emit runs.
    emit dl_in(downlink);
}

bool caller::belongsToThisInstance(const QJsonObject& op) const
{
    return shard_.owns(modemFullId(op));
}

// Fills `d` from one operation. When the phy name or the payload cannot be used it logs why and
// returns false; the fields set up to then stay in `d`, which listen throws away.
bool caller::parseOperation(const QJsonObject& op, dlapp_model& d) const
{
    d.modem_id = quint32(modemFullId(op));
    d.station_id = quint32(integral(op.value(QStringLiteral("station_id"))));

    const QJsonValue ack = op.value(QStringLiteral("f_ack"));
    // Left out, f_ack counts as 1 while f_system counts as 0. When a number is given only its
    // lowest bit matters: 3 sets the flag, 2 clears it.
    const bool fAck = ack.isUndefined() ? true : (integral(ack) & 1);
    const bool fSystem = integral(op.value(QStringLiteral("f_system"))) & 1;
    const QJsonValue phyName = op.value(QStringLiteral("dl_phy"));
    if (!phyName.isUndefined() && !packet_phy_names().contains(phyName.toString())) {
        // Another phy than the one named would put the packet on the air where the device does not listen.
        log_operator(_logger(), ERROR) << "JSON dl_phy is no packet phy's name, downlink for modem " << d.modem_id
                                       << " dropped";
        return false;
    }
    const int phy = phyName.isUndefined() ? dlapp_model::no_phy : int(phy_from_name(phyName.toString())) % 64;
    // Packs one byte: f_system in bit 7, f_ack in bit 6, the phy in the low six bits. With f_ack
    // set and phy 5 this is 0x40 | 0x05 = 0x45; f_system as well makes it 0xC5.
    d.flags = quint8((fSystem ? 0x80 : 0) | (fAck ? 0x40 : 0) | (phy & 0x3f));
    d.dl_phy = phy;

    d.frequency = qint32(integral(op.value(QStringLiteral("frequency"))));

    d.tag_id = op.value(QStringLiteral("status_id")).toString();
    // dl_status_message sends this tag back as "status_id", so a downlink posted without one gets
    // a random tag to be told apart by.
    if (d.tag_id.isEmpty())
        d.tag_id = QUuid::createUuid().toString(QUuid::WithoutBraces);

    const QString text = op.value(QStringLiteral("payload")).toString();
    const downlink_payload payload(text);
    if (payload.unterminated()) {
        // The brackets do not enclose a placeholder: sending a guess could put wrong bytes on the air.
        log_operator(_logger(), ERROR) << "JSON payload placeholder is not terminated, downlink for modem "
                                       << d.modem_id << " dropped";
        return false;
    }
    if (const QString fault = downlink_payload::fault(text); !fault.isEmpty()) {
        // Bytes read around a stray character or a half byte are not the bytes the application sent.
        log_operator(_logger(), ERROR) << "JSON payload " << fault << ", downlink for modem " << d.modem_id
                                       << " dropped";
        return false;
    }
    // Reached only once the text has passed both tests above, so neither field is ever filled from
    // a payload that was refused.
    d.placeholder = payload.placeholder();
    d.payload = payload.bytes();
    d.posted_time = tarvex::Clock::nowUtc();
    d.status = dlapp_model::dl_queued;
    return true;
}
