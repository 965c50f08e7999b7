#include "stop_app_handler.h"

#include <QJsonObject>
#include <QMetaObject>

#include "client_scope.h"
#include "vantri_man.h"

StopAppHandler::StopAppHandler(std::shared_ptr<VantriMan> engine, std::shared_ptr<pooled_connection> lease)
    : engine(std::move(engine)), lease(std::move(lease))
{
}

std::shared_ptr<StopAppHandler> StopAppHandler::create(const command_services& s)
{
    return std::make_shared<StopAppHandler>(s.engine, command_services::new_lease());
}

QJsonDocument StopAppHandler::exec(const model::command& cmd)
{
    const QList<client_model> scope = client_scope(*lease, cmd.data.object());
    QString message = QStringLiteral("Operation not permited");
    if (has_admin(scope)) {
        message = QStringLiteral("Service is stopped");
        QMetaObject::invokeMethod(engine.get(), "stop_app", Qt::QueuedConnection);
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("message"), message}});
}
