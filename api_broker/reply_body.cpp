#include "reply_body.h"

#include <QJsonDocument>
#include <QString>

#include "json_object_text.h"
#include "json_written_size.h"
#include "logged_routing_key.h"
#include "logger.h"
#include "reply_size_limit.h"

namespace {

const QString kCmdId = QStringLiteral("cmd_id");
const QString kData = QStringLiteral("data");

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Built anew rather than copied from the reply: a copy would duplicate its whole data first.
QJsonObject too_large_error(const QJsonObject& reply, qint64 reply_bytes, qint64 max_bytes)
{
    QJsonObject error;
    for (const char* key : {"instance_id", "instances_num"}) {
        const QString k = QString::fromLatin1(key);
        if (reply.contains(k))
            error.insert(k, reply.value(k));
    }
    error.insert(QStringLiteral("msg_type"), QStringLiteral("error"));
    error.insert(kData, reply_size::too_large_text(reply_bytes, max_bytes));
    return error;
}

// The one part of a reply that a client writes as it likes. When it alone cannot fit, the
// reply is counted rather than written: a text of control bytes is written six times its size.
qint64 cmd_id_bytes(const QJsonObject& reply)
{
    return reply.contains(kCmdId) ? json_size::compact(reply.value(kCmdId)) : 0;
}

// The error in place of a reply of `refused_bytes`, with the reply's cmd_id when that fits.
QByteArray error_in_place(const QJsonObject& reply, qint64 refused_bytes, qint64 max_bytes)
{
    QJsonObject error = too_large_error(reply, refused_bytes, max_bytes);
    if (reply.contains(kCmdId) && cmd_id_bytes(reply) <= max_bytes) {
        QJsonObject with_cmd_id = error;
        with_cmd_id.insert(kCmdId, reply.value(kCmdId));
        if (json_size::compact(with_cmd_id) <= max_bytes)
            error = with_cmd_id;
    }
    return compact(error);
}

// `envelope` with "data" written as `compact_data`, in Qt's key order.
QByteArray with_data(const QJsonObject& envelope, const QByteArray& compact_data)
{
    JsonObjectText text;
    for (auto it = envelope.constBegin(); it != envelope.constEnd(); ++it)
        text.insert(it.key(), it.value());
    text.insertWritten(kData, compact_data);
    return text.toJson();
}

} // namespace

reply_body reply_body_of(const QJsonObject& reply, qint64 max_bytes)
{
    reply_body out;
    if (cmd_id_bytes(reply) <= max_bytes) {
        out.bytes = compact(reply);
        if (out.bytes.size() <= max_bytes)
            return out;
        out.refused_bytes = out.bytes.size();
        out.bytes = QByteArray(); // freed before the error is written
    } else {
        out.refused_bytes = json_size::compact(reply);
    }
    out.bytes = error_in_place(reply, out.refused_bytes, max_bytes);
    return out;
}

reply_body reply_body_of(const QJsonObject& envelope, const QByteArray& compact_data, qint64 max_bytes)
{
    reply_body out;
    if (cmd_id_bytes(envelope) <= max_bytes) {
        out.bytes = with_data(envelope, compact_data);
        if (out.bytes.size() <= max_bytes)
            return out;
        out.refused_bytes = out.bytes.size();
        out.bytes = QByteArray();
    } else {
        // The envelope's members, a comma, "data": and the data.
        const qint64 member = json_size::text(kData) + 1 + compact_data.size();
        out.refused_bytes = json_size::compact(envelope) + (envelope.isEmpty() ? 0 : 1) + member;
    }
    out.bytes = error_in_place(envelope, out.refused_bytes, max_bytes);
    return out;
}

QByteArray logged_reply_bytes(reply_body body, const QByteArray& routing_key, qint64 max_bytes)
{
    if (body.refused_bytes > 0)
        log_operator(_logger(), ERROR) << "rabbit_api_man: a reply of " << body.refused_bytes << " bytes to \""
                                       << tarvex::broker::logged_routing_key(routing_key)
                                       << "\" is above the maximum message size of " << max_bytes
                                       << " bytes; answered \"Reply too large\" in its place";
    return std::move(body.bytes);
}
