#include "forwarding_api_connection.h"

#include <QMetaObject>
#include <QObject>

namespace tarvex::http {

void ForwardingApiConnection::send_result(const QJsonObject& doc, const QString& routing_key)
{
    ApiConnection* target = &target_;
    // Queued to the target's thread; Qt drops the call when the target is deleted first.
    QMetaObject::invokeMethod(
        target_.asQObject(), [target, doc, routing_key] { target->send_result(doc, routing_key); },
        Qt::QueuedConnection);
}

} // namespace tarvex::http
