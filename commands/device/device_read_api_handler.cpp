#include "device_read_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <deque>

#include "client_scope.h"
#include "command_params.h"
#include "device_list_filters.h"
#include "engine_api.h"
#include "geo_location.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "json_man.h"
#include "logger.h"
#include "pooled_connection.h"

namespace {

bool hasPosition(const vantri_dev_model& d)
{
    return GeoLocation::IsLatLonDefine(d.latitude, d.longitude);
}

QJsonDocument idList(const std::list<vantri_dev_model>& kept)
{
    QJsonArray ids;
    for (const vantri_dev_model& d : kept)
        ids.append(qint64(d.modem_id));
    return QJsonDocument(QJsonObject{{QStringLiteral("modems"), ids.size()}, {QStringLiteral("x_ids"), ids}});
}

QJsonDocument textList(const char* key, const QList<QString>& texts)
{
    return QJsonDocument(QJsonObject{{QLatin1String(key), QJsonArray::fromStringList(QStringList(texts))}});
}

} // namespace

DeviceReadApiHandler::DeviceReadApiHandler(std::shared_ptr<pooled_connection> connection_,
                                           std::shared_ptr<EngineApi> door_, Shard shard_, logger& log_)
    : connection(std::move(connection_)), door(std::move(door_)), shard(shard_), log(log_)
{
}

std::shared_ptr<DeviceReadApiHandler> DeviceReadApiHandler::create(const command_services& s)
{
    return std::make_shared<DeviceReadApiHandler>(command_services::new_lease(), s.door, s.shard,
                                                  command_services::log());
}

bool DeviceReadApiHandler::filter(const QString&) const
{
    return true;
}

QJsonDocument DeviceReadApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const QList<client_model>& scope = access.scope;
    const auto devices = connection->database()->CreateDevRepository(scope);
    const device_list_query q = device_list_query::read(data);

    stored_selection stored = select(*devices, q);
    std::list<vantri_dev_model>& kept = stored.devices;
    keepThisShard(kept);
    if (q.clear)
        clearStationData(kept);  // the whole page, whatever the filters below keep
    applyOwnFilters(kept, q);

    switch (q.form()) {
    case device_list_query::answer::ids: return idList(kept);
    case device_list_query::answer::count:
        return QJsonDocument(QJsonObject{{QStringLiteral("modems"), stored.total}});
    case device_list_query::answer::type_list: return textList("types", stored.types);
    case device_list_query::answer::protocol_list: return textList("protocols", stored.protocols);
    case device_list_query::answer::devices: break;
    }
    return QJsonDocument(deviceObjects(kept, q, scope));
}

DeviceReadApiHandler::stored_selection DeviceReadApiHandler::select(IDevRepository& devices,
                                                                    const device_list_query& q) const
{
    // Storage computes only what is asked: a count or a text list reads no device row.
    stored_selection s;
    s.devices = devices.GetDevices(q.dev_ids, q.type, q.protocol, q.dl_mode, q.ul_phy, q.dl_phy,
                                   unsigned(q.ul_lasttime_from), unsigned(q.ul_lasttime_to), unsigned(q.freq_plan),
                                   q.limit, q.offset, q.total ? &s.total : nullptr, q.types ? &s.types : nullptr,
                                   q.protocols ? &s.protocols : nullptr);
    return s;
}

void DeviceReadApiHandler::keepThisShard(std::list<vantri_dev_model>& page) const
{
    page.remove_if([this](const vantri_dev_model& d) { return !shard.owns(d.modem_id); });
}

void DeviceReadApiHandler::clearStationData(const std::list<vantri_dev_model>& page)
{
    QList<quint32> ids;
    for (const vantri_dev_model& d : page)
        ids.append(d.modem_id);
    for (quint32 id : door->clearStationData(ids))
        log_operator(log, DEBUG) << QStringLiteral("Rabbit api man: clear bs data for %1").arg(id);
}

void DeviceReadApiHandler::applyOwnFilters(std::list<vantri_dev_model>& page, const device_list_query& q)
{
    page.remove_if([&q](const vantri_dev_model& d) {
        return (q.max_offset && !device_list::hasOffsetBeyond(d, *q.max_offset))
            || (q.work_bs && device_list::workingStation(d) != quint32(*q.work_bs))
            || (q.find_invalid && !device_list::hasInvalidParameters(d));
    });
}

QJsonArray DeviceReadApiHandler::deviceObjects(std::list<vantri_dev_model>& kept, const device_list_query& q,
                                               const QList<client_model>& scope)
{
    const dev_params_t live = liveCopiesFor(kept, q);
    bool placing = false;
    if (q.geolocation)
        for (const vantri_dev_model& d : kept)
            placing = placing || (!hasPosition(d) && live.contains(d.modem_id));
    const bs_params_t stations = placing ? door->stationCopies() : bs_params_t();

    QJsonArray out;
    for (vantri_dev_model& d : kept) {
        const auto held = live.constFind(d.modem_id);
        // Placed only by the engine's stations; a device the engine does not hold is listed
        // as stored, without an estimate.
        if (q.geolocation && !hasPosition(d) && held != live.cend())
            placeNearStations(d, stations);
        if (q.apikeys && held != live.cend())
            d.apikeys = keysShownTo(scope, held->apikeys);
        out.append(JSONMan::toJson<vantri_dev_model>(d));
    }
    return out;
}

dev_params_t DeviceReadApiHandler::liveCopiesFor(const std::list<vantri_dev_model>& kept,
                                                 const device_list_query& q)
{
    QList<quint32> ids;
    for (const vantri_dev_model& d : kept)
        if (q.apikeys || (q.geolocation && !hasPosition(d)))
            ids.append(d.modem_id);
    return ids.isEmpty() ? dev_params_t() : door->deviceCopies(ids);
}

void DeviceReadApiHandler::placeNearStations(vantri_dev_model& device, const bs_params_t& stations)
{
    std::deque<bs_geo_data> heard;
    const QMap<quint32, vantri_dev_model::bs_state> view = device.visible_bs_data();
    for (auto it = view.constBegin(); it != view.constEnd(); ++it) {
        const auto station = stations.constFind(it.key());
        if (station == stations.cend() || !GeoLocation::IsLatLonDefine(station->latitude, station->longitude))
            continue;
        heard.push_back({station->latitude, station->longitude, qint32(it.key()), double(it->aver_rssi)});
    }
    const geo_estimate e = GeoLocation::Locate(std::move(heard));
    device.latitude = e.latitude;
    device.longitude = e.longitude;
    device.geo_prec = e.precision;
}

QList<QString> DeviceReadApiHandler::keysShownTo(const QList<client_model>& scope, const QList<QString>& keys)
{
    if (has_admin(scope))
        return keys;
    QList<QString> own;
    for (const QString& key : keys)
        if (std::any_of(scope.cbegin(), scope.cend(), [&key](const client_model& c) { return c.apikey == key; }))
            own.append(key);
    return own;
}
