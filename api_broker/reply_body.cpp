#include "reply_body.h"

#include <QJsonDocument>
#include <QString>

#include "reply_size_limit.h"

namespace {

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Built anew rather than copied from the reply: a copy would duplicate its whole data first.
QJsonObject too_large_error(const QJsonObject& reply, qint64 reply_bytes, qint64 max_bytes)
{
    QJsonObject error;
    for (const char* key : {"cmd_id", "instance_id", "instances_num"}) {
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
    out.bytes = compact(reply);
    if (out.bytes.size() <= max_bytes)
        return out;
    out.refused_bytes = out.bytes.size();
    out.bytes = QByteArray(); // freed before the error is written
    QJsonObject error = too_large_error(reply, out.refused_bytes, max_bytes);
    out.bytes = compact(error);
    if (out.bytes.size() > max_bytes) {
        error.remove(QStringLiteral("cmd_id"));
        out.bytes = compact(error);
    }
    return out;
}
