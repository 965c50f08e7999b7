#pragma once
// What a command handler may ask of the broker connection that received its request. The
// broker's command-API manager implements it; over HTTP a handler gets none (a null
// pointer), so handlers that need it are served over the broker only. Handlers stay free
// of the broker classes this way, and a test can hand them a small fake.
#include <QJsonObject>
#include <QString>

class QObject;

class ApiConnection {
public:
    virtual ~ApiConnection() = default;

    // Publishes `doc` as compact JSON on the connection's exchange under `routing_key`
    // (nothing in quiet mode unless the key contains "test"). Called on the connection's
    // thread only.
    virtual void send_result(const QJsonObject& doc, const QString& routing_key) = 0;
    // The connection serves [SECONDARY_API_AMQP_SETTINGS].
    virtual bool isSecondary() const = 0;
    // The connection as a QObject: receiver of signals, parent of helper objects.
    virtual QObject* asQObject() = 0;
};
