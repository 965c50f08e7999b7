/*
 * Looks up one downlink by its id and returns it in the status form. Access can be judged only
 * after the lookup, because the device it depends on is known from the found row; an unknown id is
 * therefore reported before any access check.
 */
#include "dl_message_status_api_handler.h"

#include <QJsonObject>

#include "client_scope.h"
#include "command_params.h"
#include "exceptions.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "idlapp_repository.h"
#include "pooled_connection.h"
#include "stored_records_json.h"

DlMessageStatusApiHandler::DlMessageStatusApiHandler(std::shared_ptr<pooled_connection> connection_)
    : connection(std::move(connection_))
{
}

std::shared_ptr<DlMessageStatusApiHandler> DlMessageStatusApiHandler::create(const command_services&)
{
    return std::make_shared<DlMessageStatusApiHandler>(command_services::new_lease());
}

QJsonDocument DlMessageStatusApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const QList<client_model>& scope = access.scope;
    const auto downlinks = connection->database()->CreateDlappRepository(scope);
    // The repository looks the id up in the whole table; the scope is checked here.
    const QString tag = params::text_or(data, QStringLiteral("tag_id"));
    const std::optional<dlapp_model> found = FindMessage(*downlinks, tag);
    if (!found)
        throw not_stored(kNoDownlinkWithId + tag);
    const dlapp_model& d = *found;
    // The administrator test comes first and short-circuits, so an administrator costs no device
    // lookup.
    if (!has_admin(scope) && !connection->database()->CreateDevRepository(scope)->IsDeviceAccesable(int(d.modem_id)))
        throw not_authorized();
    // d refers into found, which lives until the end of the call, so the row is not copied.
    return QJsonDocument(stored_downlink_json(d, downlink_row_form::status));
}
