/*
 * Turns a client's JSON message into a checked subscription, then builds from it the texts for
 * both sides: routing key and request towards the station, frame push towards the client. Parsing
 * fills a fresh object over its defaults and gives up at the first bad field, so no half-read
 * subscription gets out. The rate and point limits are a separate step, which the caller has to
 * run after parsing, before any request is built.
 */
#include "spectrum_subscription.h"

#include "json_duplicate_keys.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <cmath>

namespace {

const QByteArray kRoutingPrefix = QByteArrayLiteral("station_cmd.");

// Absent or null keeps the default; a JSON number that is a whole number in 0..2^32-1, or a
// decimal text of one, is taken; anything else makes the subscription malformed.
bool readUnsigned(const QJsonObject& o, const QString& key, quint32& out, QString* error)
{
    // An absent key reads as undefined, which is how it is told from a wrong type.
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return true;
    if (v.isDouble()) {
        const double d = v.toDouble();
        // The range is checked before the cast, because converting a double outside the target's
        // range is undefined. 1.5 fails the floor test, -1 the range.
        if (d >= 0 && d <= 4294967295.0 && std::floor(d) == d) {
            out = static_cast<quint32>(d);
            return true;
        }
    } else if (v.isString()) {
        bool ok = false;
        // Decimal only; a sign of minus or a value from 2^32 up clears ok and falls through to the
        // error.
        const uint u = v.toString().toUInt(&ok);
        if (ok) {
            out = u;
            return true;
        }
    }
    *error = QStringLiteral("\"%1\" is not an unsigned integer").arg(key);
    return false;
}

// A text unchanged, a whole number as its decimal digits (exact up to 2^53).
bool readStation(const QJsonObject& o, QString& out, QString* error)
{
    const QJsonValue v = o.value(QLatin1String("station"));
    if (v.isUndefined() || v.isNull())
        return true;
    if (v.isString()) {
        out = v.toString();
    } else if (v.isDouble() && std::floor(v.toDouble()) == v.toDouble() && std::fabs(v.toDouble()) <= 9007199254740992.0) {
        // The number 7 and the text "7" thus name the same station and share its stream.
        out = QString::number(static_cast<qint64>(v.toDouble()));
    } else {
        *error = QStringLiteral("\"station\" is neither a text nor a whole number");
        return false;
    }
    // Counted in UTF-8 bytes, not characters, and with the prefix: its 12 bytes leave 243 for the
    // station, and a letter such as "é" takes two of them.
    if (kRoutingPrefix.size() + out.toUtf8().size() > spectrum_subscription::kMaxRoutingKeyBytes) {
        *error = QStringLiteral("\"station\" is too long");
        return false;
    }
    return true;
}

} // namespace

std::optional<spectrum_subscription> spectrum_subscription::fromClientMessage(const QString& text, QString* error)
{
    const QByteArray utf8 = text.toUtf8();
    // Checked before parsing, so an oversized message costs no JSON work.
    if (utf8.size() > kMaxMessageBytes) {
        *error = QStringLiteral("message of %1 bytes is too long").arg(utf8.size());
        return std::nullopt;
    }
    // Read as every request is: a key given twice or a number no double holds is refused,
    // named as the reader names it.
    QJsonParseError parseError;
    std::optional<codec_json::text_fault> fault;
    const QJsonDocument doc = codec_json::parseRequest(utf8, &parseError, &fault);
    // Looked at before the parse error, so the reader's more precise reason is the one reported.
    if (fault) {
        *error = fault->text();
        return std::nullopt;
    }
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("message is not a JSON object");
        return std::nullopt;
    }
    const QJsonObject message = doc.object();
    if (!message.contains(QLatin1String("subscribe"))) {
        *error = QStringLiteral("message has no \"subscribe\"");
        return std::nullopt;
    }
    // A "subscribe" that is not an object subscribes with every default.
    const QJsonObject fields = message.value(QLatin1String("subscribe")).toObject();
    spectrum_subscription s;
    // The chain stops at the first failure, so the error names the first bad field in this order.
    if (!readStation(fields, s.station, error) || !readUnsigned(fields, QStringLiteral("fps"), s.fps, error) ||
        !readUnsigned(fields, QStringLiteral("points"), s.points, error) ||
        !readUnsigned(fields, QStringLiteral("bits"), s.bits, error) ||
        !readUnsigned(fields, QStringLiteral("widthkhz"), s.widthkhz, error))
        return std::nullopt;
    return s;
}

QStringList spectrum_subscription::keepWithinStationLimits()
{
    QStringList changes;
    const auto bound = [&changes](const char* name, quint32& value, quint32 most) {
        // The lower bound matters too: a client may send 0, which becomes 1, while fps 1000
        // becomes 25. Bits and widthkhz are not bounded here.
        const quint32 kept = qBound<quint32>(1, value, most);
        if (kept == value)
            return;
        changes << QStringLiteral("%1 %2 %3 to %4")
                       .arg(QLatin1String(name))
                       .arg(value)
                       .arg(kept > value ? QLatin1String("raised") : QLatin1String("lowered"))
                       .arg(kept);
        value = kept;
    };
    bound("fps", fps, kMaxFps);
    bound("points", points, kMaxPoints);
    return changes;
}

QByteArray spectrum_subscription::routingKey() const
{
    // Same prefix and encoding as readStation() measured, so a station read from a message stays
    // within the key limit.
    return kRoutingPrefix + station.toUtf8();
}

QByteArray spectrum_subscription::requestBody(const QString& cmdId, const QString& sender) const
{
    // The object sorts its keys itself, so the order written here does not decide the output.
    const QJsonObject body{
        {QStringLiteral("cmd_id"), cmdId},
        {QStringLiteral("msg_type"), QStringLiteral("spectrum")},
        {QStringLiteral("request"), QStringLiteral("get/%1/%2/%3/%4").arg(fps).arg(points).arg(bits).arg(widthkhz)},
        {QStringLiteral("sender"), sender},
    };
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QByteArray spectrum_subscription::push(const spectrum_frame& frame) const
{
    // Any depth other than 5 passes the samples through unchanged.
    const QByteArray samples = bits == 5 ? unpack5bitSamples(frame.samples) : frame.samples;
    // The length is the number of points asked for, not a count of the samples. The unsigned
    // figures are widened to qint64, which holds every quint32 and which a JSON value accepts.
    const QJsonObject update{
        {QStringLiteral("station_id"), stationId()},
        {QStringLiteral("spectrum_hex"), QString::fromLatin1(samples.toHex())},
        {QStringLiteral("length"), qint64(points)},
        {QStringLiteral("widthkhz"), qint64(widthkhz)},
        {QStringLiteral("const"), int(frame.constant)},
        {QStringLiteral("noise"), double(frame.noise)},
    };
    return QJsonDocument(QJsonObject{{QStringLiteral("updateSpectrum"), update}}).toJson(QJsonDocument::Compact);
}

int spectrum_subscription::stationId() const
{
    bool ok = false;
    const int id = station.toInt(&ok, 10);
    // "12" gives 12; a text such as "bs", an empty one or a number past 32 bits gives 0, the same
    // as station "0".
    return ok ? id : 0;
}
