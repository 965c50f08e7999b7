/*
 * Starts a publication of the engine's device and station parameters and replies without waiting
 * for it. exec reads the id lists and hands the engine a callback, which passes the copies on to
 * the publisher's thread by a queued call, where they are filtered and published. exec relies on
 * before_access having refused the command when there is no publisher.
 */
#include "publish_all_api_handler.h"

#include <QJsonObject>
#include <QMetaObject>
#include <QSet>

#include "command_params.h"
#include "engine_api.h"
#include "exceptions.h"
#include "rabbit_device_publisher.h"

namespace {

const char* const kRefused = "Operation not permited";

// An empty list keeps everything.
QSet<quint32> wanted_ids(const QJsonObject& data, const QString& key)
{
    // The cast matches the quint32 keys of the maps, and the set drops ids listed twice.
    QSet<quint32> ids;
    for (int id : params::id_list(data, key))
        ids.insert(static_cast<quint32>(id));
    return ids;
}

template <class Map>
void keep_only(Map& map, const QSet<quint32>& ids)
{
    if (ids.isEmpty())
        return;
    // erase already returns the entry after the removed one, so the loop header must not advance
    // as well, or entries would be skipped.
    for (auto it = map.begin(); it != map.end();)
        it = ids.contains(it.key()) ? std::next(it) : map.erase(it);
}

} // namespace

PublishAllApiHandler::PublishAllApiHandler(std::shared_ptr<EngineApi> door_,
                                           std::shared_ptr<rabbit_device_publisher> publisher_, Shard shard_)
    : door(std::move(door_)), publisher(std::move(publisher_)), shard(shard_)
{
}

std::shared_ptr<PublishAllApiHandler> PublishAllApiHandler::create(const command_services& s)
{
    return std::make_shared<PublishAllApiHandler>(s.door, s.device_publisher, s.shard);
}

std::optional<QJsonDocument> PublishAllApiHandler::before_access(const model::command&) const
{
    if (!publisher)
        throw MessageException(kRefused);
    return std::nullopt;
}

QJsonDocument PublishAllApiHandler::exec(const model::command& cmd)
{
    const QJsonObject data = cmd.data.object();

    // The counts are the engine's totals, before any filter. With 120 devices, 8 stations and 2
    // shards the text is "Publish all devices(120)/2 and stations(8)".
    const QString text = QStringLiteral("Publish all devices(%1)/%3 and stations(%2)")
                             .arg(door->deviceCount())
                             .arg(door->stationCount())
                             .arg(shard.count);

    const QSet<quint32> dev_ids = wanted_ids(data, QStringLiteral("dev_ids"));
    const QSet<quint32> bs_ids = wanted_ids(data, QStringLiteral("bs_ids"));
    // Stations are not split by shard, so just the first instance sends them.
    const bool with_stations = shard.first();
    const Shard own = shard;
    // Captured by value below, so the publisher lives until the queued call has run, even if this
    // handler is gone.
    std::shared_ptr<rabbit_device_publisher> p = publisher;
    // The copies are taken in the engine's thread; filtering and publishing happen in the
    // publisher's thread.
    door->copyAllForPublishing(
        with_stations, [p, dev_ids, bs_ids, with_stations, own](dev_params_t devices, bs_params_t stations) {
            QMetaObject::invokeMethod(
                p.get(),
                [p, devices, stations, dev_ids, bs_ids, with_stations, own]() mutable {
                    // The shard cut comes on top of dev_ids: a listed device that belongs to
                    // another instance is not published here.
                    for (auto it = devices.begin(); it != devices.end();)
                        it = own.owns(it.key()) ? std::next(it) : devices.erase(it);
                    keep_only(devices, dev_ids);
                    p->publish(devices);
                    if (with_stations) {
                        keep_only(stations, bs_ids);
                        p->publish(stations);
                    }
                },
                Qt::QueuedConnection);
        });
    return QJsonDocument(QJsonObject{{QStringLiteral("message"), text}});
}
