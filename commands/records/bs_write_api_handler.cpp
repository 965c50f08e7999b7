#include "bs_write_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>
#include <utility>
#include <vector>

#include "command_params.h"
#include "exceptions.h"
#include "ibs_repository.h"
#include "idatabase.h"
#include "item_refusal.h"
#include "json_man.h"
#include "pooled_connection.h"
#include "engine_api.h"
#include "rabbit_device_publisher.h"
#include "command_fields.h"
#include "write_answer.h"

BsWriteApiHandler::BsWriteApiHandler(std::shared_ptr<pooled_connection> connection_,
                                     std::shared_ptr<EngineApi> door_,
                                     std::shared_ptr<rabbit_device_publisher> publisher_)
    : connection(std::move(connection_)), door(std::move(door_)), publisher(std::move(publisher_))
{
}

std::shared_ptr<BsWriteApiHandler> BsWriteApiHandler::create(const command_services& s)
{
    return std::make_shared<BsWriteApiHandler>(command_services::new_lease(), s.door, s.device_publisher);
}

QJsonDocument BsWriteApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const QJsonArray changes = data.value(QLatin1String("bs_array")).toArray();
    const quint64 read_at = door->commitsConfirmed(); // before the stations are read
    const auto stations = connection->database()->CreateBSRepository(access.scope);
    // Every element is judged before any is written: one the caller may not touch, or whose
    // station is not stored, refuses the whole request.
    std::vector<client_station_write> writes;
    for (const QJsonValue element : changes) {
        const QJsonObject change = element.toObject(); // an object naming its station (the row's fields)
        const quint32 bs_id = params::uint32_or(change, QStringLiteral("bs_id"), 0);
        // Storage's form of the id's 32 bits.
        const int id = static_cast<int>(bs_id);
        std::optional<bs_model> station = stations->GetReachableStation(id); // no_bs_in_db when not stored
        if (!station)
            refuse_item(item::station(bs_id));
        // The fields the element names, applied where writes to the station take turns.
        writes.push_back({std::move(*station),
                          [change](bs_model& written) { JSONMan::fromJson<bs_model>(change, written); },
                          JSONMan::stationFieldsNamed(change)});
    }
    station_written announce;
    if (publisher)
        announce = [held = publisher](const bs_model& station) { held->publish(station); };
    // Taken by the engine before the answer, whole: a station a command deleted meanwhile
    // refuses it (no_bs_in_db).
    if (!writes.empty())
        door->writeStations(std::move(writes), announce, read_at);
    return write_answer(changes, request_fields::station_record());
}
