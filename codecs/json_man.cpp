// The station link: decode what stations publish, encode what the engine sends them.
#include "json_man.h"

#include <exception>

#include "binary_parser.h"
#include "clock.h"
#include "json_duplicate_keys.h"
#include "log_text.h"
#include "logger.h"
#include "protobuf_log.h"

JSONMan::JSONMan(bool quiet, QObject* parent) : QObject(parent), quiet(quiet)
{
    codec_protobuf::routeLogToMainLog();
}

void JSONMan::parse(const QByteArray& body)
{
    // Uplinks from here carry a default-constructed delivery, and no delivery_decoded follows.
    decode(body, StationDelivery());
}

void JSONMan::parse_delivery(const QByteArray& body, StationDelivery delivery)
{
    // Told on every way out: the engine's mark must be able to pass this delivery.
    struct DecodedOnExit {
        // The guard lives in this method's frame with its own copy of the sequence, so its
        // destructor emits only after decode() has returned, behind the ul_ready or bs_ready of
        // the same body.
        JSONMan* codec;
        quint64 sequence;
        ~DecodedOnExit() { emit codec->delivery_decoded(sequence); }
    } decoded{this, delivery.sequence};
    decode(body, delivery);
}

void JSONMan::emitUplink(const ultr_model& model, const StationDelivery& delivery)
{
    ultr u(model);
    u.delivery = delivery;
    emit ul_ready(u);
}

void JSONMan::decode(const QByteArray& body, const StationDelivery& delivery)
{
    // A std::exception thrown while converting a body ends here as a log line, so one bad body
    // does not unwind into the caller.
    try {
        // The order matters: the binary parser runs only when parseJSON() returns false. A JSON
        // body of an unknown type counts as handled, so it causes neither a binary attempt nor an
        // error line.
        if (parseJSON(body, delivery) || parseBinary(body, delivery))
            return;
        log_operator(_logger(), ERROR) << "Can not parse message (from JSON/Binary): "
                                       << codec_log::quoteBody(body);
    } catch (const std::exception&) {
        log_operator(_logger(), ERROR) << "Can not convert message: " << codec_log::quoteBody(body);
    }
}

bool JSONMan::parseJSON(const QByteArray& body, const StationDelivery& delivery)
{
    // A repeated key keeps its last value, as Qt's parser has it (see json_duplicate_keys.h).
    QJsonParseError error;
    const QJsonDocument doc = codec_json::parseJson(body, &error);
    if (error.error != QJsonParseError::NoError || doc.isNull())
        return false;

    // An array at the top level is consumed like an object without a type.
    const QJsonObject o = doc.isObject() ? doc.object() : QJsonObject();
    const QJsonValue typeValue = o.value(QLatin1String("msg_type"));
    const QString type = typeValue.isString() ? typeValue.toString() : QString();

    // A missing or non-text msg_type has left type empty, which matches neither prefix, so such a
    // body is dropped. A heartbeat is emitted without the delivery; only uplinks carry it.
    if (type.startsWith(QLatin1String("msg_")))
        emitUplink(fromJson<ultr_model>(o), delivery);
    else if (type.startsWith(QLatin1String("beat_")))
        emit bs_ready(fromJson<bs_model>(o));
    // Anything else (the server's own "hb" among them) is not for us.
    return true;
}

bool JSONMan::parseBinary(const QByteArray& body, const StationDelivery& delivery)
{
    const binary_parser::Parser parser(body);
    // The error is checked before the kind of message is asked for. Returning false makes decode()
    // add its own line quoting the body.
    const std::string error = parser.GetError();
    if (!error.empty()) {
        log_operator(_logger(), ERROR) << error;
        return false;
    }
    if (parser.IsPayload()) {
        emitUplink(parser.GetPayload(), delivery);
        return true;
    }
    if (parser.IsHeartBeat()) {
        emit bs_ready(parser.GetHeartBeat());
        return true;
    }
    return false;
}

void JSONMan::send_hb(uint bs_id)
{
    if (quiet)
        return;
    QJsonObject o;
    o.insert(QStringLiteral("msg_type"), QStringLiteral("hb"));
    o.insert(QStringLiteral("s_time"), qint32(tarvex::Clock::nowSecs()));
    o.insert(QStringLiteral("use_pb"), binary_parser::IsSupportPB());
    // The key picks the station: bs_id 7 gives station_hb.7.
    emit send_to_bs(QJsonDocument(o).toJson(QJsonDocument::Compact),
                    QStringLiteral("station_hb.%1").arg(bs_id).toLatin1());
}

void JSONMan::send_dl(dltr dl)
{
    if (quiet)
        return;
    const ultr_model& m = dl.get_model();
    QByteArray body;
    // A null body means no binary form was made, and the JSON form below is sent instead. A
    // non-null body of zero bytes still goes out as binary.
    if (m.binary_mark) {
        body = binary_parser::Parser::fromDL(dl);
        if (body.isNull())
            log_operator(_logger(), ERROR) << "cannot serrialize ack to binary";
    }
    if (body.isNull())
        body = QJsonDocument(toJson<dltr>(dl)).toJson(QJsonDocument::Compact);

    emit send_to_bs(body, QStringLiteral("station.%1").arg(m.station_id).toLatin1());
    log_operator(_logger(), DEBUG) << "send_to_bs bs: " << m.station_id << ", id: " << m.modem_id
                                   << ", binary: " << (m.binary_mark ? 1 : 0);
}
