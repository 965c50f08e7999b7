#include "reply_body.h"

#include <QJsonDocument>
#include <QString>

#include "json_written_size.h"
#include "reply_size_limit.h"

namespace {

const QString kCmdId = QStringLiteral("cmd_id");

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
    error.insert(QStringLiteral("data"), reply_size::too_large_text(reply_bytes, max_bytes));
    return error;
}

} // namespace

reply_body reply_body_of(const QJsonObject& reply, qint64 max_bytes)
{
    reply_body out;
    // The one part of a reply that a client writes as it likes. When it alone cannot fit, the
    // reply is counted rather than written: a text of control bytes is written six times its size.
    const qint64 cmd_id_bytes = reply.contains(kCmdId) ? json_size::compact(reply.value(kCmdId)) : 0;
    if (cmd_id_bytes <= max_bytes) {
        out.bytes = compact(reply);
        if (out.bytes.size() <= max_bytes)
            return out;
        out.refused_bytes = out.bytes.size();
        out.bytes = QByteArray(); // freed before the error is written
    } else {
        out.refused_bytes = json_size::compact(reply);
    }
    QJsonObject error = too_large_error(reply, out.refused_bytes, max_bytes);
    if (reply.contains(kCmdId) && cmd_id_bytes <= max_bytes) {
        QJsonObject with_cmd_id = error;
        with_cmd_id.insert(kCmdId, reply.value(kCmdId));
        if (json_size::compact(with_cmd_id) <= max_bytes)
            error = with_cmd_id;
    }
    out.bytes = compact(error);
    return out;
}
