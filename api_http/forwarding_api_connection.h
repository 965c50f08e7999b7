#pragma once
// A broker API connection as the HTTP thread may use it: the HTTP "dl" route forwards a command
// for another instance's modem through the main broker API connection, which lives in the main
// thread and must be called there. This hands every send_result to that thread (dropped when
// the connection is gone by then); everything else answers from what does not change.
#include <QJsonObject>
#include <QString>

#include "api_connection.h"

namespace tarvex::http {

class ForwardingApiConnection : public ApiConnection {
public:
    explicit ForwardingApiConnection(ApiConnection& target) : target_(target) {}

    void send_result(const QJsonObject& doc, const QString& routing_key) override;
    bool isSecondary() const override { return false; }
    QObject* asQObject() override { return target_.asQObject(); }
    QString exchangeName() const override { return target_.exchangeName(); }

private:
    ApiConnection& target_;
};

} // namespace tarvex::http
