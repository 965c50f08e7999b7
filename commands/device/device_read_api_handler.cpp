/*
 * Answers the device list as device objects, ids, a count, or a list of types or protocols. exec
 * derives from the reply limit how many rows could fit, selects from storage, drops other shards'
 * rows, applies the handler's own filters, and only then refuses, clears or writes. That order
 * matters, since the filters remove rows in place and a refused request must change nothing. Live
 * data comes from the engine as copies and is merged into the stored rows by device id.
 */
#include "device_read_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <climits>
#include <deque>

#include "client_scope.h"
#include "command_params.h"
#include "device_list_filters.h"
#include "engine_api.h"
#include "geo_location.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "json_man.h"
#include "json_written_size.h"
#include "logger.h"
#include "pooled_connection.h"
#include "row_memory.h"

namespace {

using answer = device_list_query::answer;

bool hasPosition(const vantri_dev_model& d)
{
    return GeoLocation::IsLatLonDefine(d.latitude, d.longitude);
}

// A device with every optional key left out and every list empty: no device object is
// written shorter than its shape.
QJsonObject shortestDeviceObject()
{
    // This shape sets how many rows could fit at most. Were it longer than a real device, lists
    // that do fit would be refused, so any new key that can be absent must be absent here too.
    vantri_dev_model d;
    d.vantri_ver = 0;  // no crypto iterators
    d.no_key = true;   // no pin
    d.prot_model.ul_bitrates.clear();
    d.prot_model.dl_bitrates.clear();
    d.apikeys.clear();
    d.bs_data.clear();
    return JSONMan::toJson<vantri_dev_model>(d);
}

// The bytes of an answer object around its one array, the array's brackets left out.
qint64 aroundArray(const QJsonObject& withEmptyArray)
{
    // The 2 bytes are the brackets: {"types":[]} takes 12 bytes, which leaves 10.
    return json_size::compact(withEmptyArray) - 2;
}

// The digits of the count belong to the size: a count of 7 gives 21 bytes, a count of 120 gives
// 23.
qint64 aroundIds(qint64 count)
{
    return aroundArray(QJsonObject{{QStringLiteral("modems"), count}, {QStringLiteral("x_ids"), QJsonArray()}});
}

qint64 aroundTexts(const char* key)
{
    return aroundArray(QJsonObject{{QLatin1String(key), QJsonArray()}});
}

QJsonDocument idList(const std::list<vantri_dev_model>& kept, const list_reply::bound& reply_limit)
{
    list_reply::bounded_array ids(reply_limit, aroundIds(qint64(kept.size())));
    // The rows stay in memory while the ids are collected, so they count against the limit
    // together with the text.
    ids.hold_rows(row_memory::of(kept));
    for (const vantri_dev_model& d : kept)
        ids.append(qint64(d.modem_id));
    return QJsonDocument(QJsonObject{{QStringLiteral("modems"), int(ids.size())}, {QStringLiteral("x_ids"), ids.take()}});
}

QJsonDocument textList(const char* key, const QList<QString>& texts, const list_reply::bound& reply_limit)
{
    list_reply::bounded_array out(reply_limit, aroundTexts(key));
    for (const QString& t : texts)
        out.append(t);
    return QJsonDocument(QJsonObject{{QLatin1String(key), out.take()}});
}

} // namespace

DeviceReadApiHandler::DeviceReadApiHandler(std::shared_ptr<pooled_connection> connection_,
                                           std::shared_ptr<EngineApi> door_, Shard shard_, logger& log_,
                                           list_reply::bound reply_limit_)
    : connection(std::move(connection_)), door(std::move(door_)), shard(shard_), log(log_),
      reply_limit(std::move(reply_limit_))
{
}

std::shared_ptr<DeviceReadApiHandler> DeviceReadApiHandler::create(const command_services& s)
{
    return std::make_shared<DeviceReadApiHandler>(command_services::new_lease(), s.door, s.shard,
                                                  command_services::log(), list_reply::limit_for(s));
}

bool DeviceReadApiHandler::filter(const QString&) const
{
    return true;
}

command_reply DeviceReadApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const QList<client_model>& scope = access.scope;
    const auto devices = connection->database()->CreateDevRepository(scope);
    const device_list_query q = device_list_query::read(data);
    // Worked out before storage is read, because the page to ask for depends on it.
    const std::optional<qint64> most = mostListed(q.form());

    stored_selection stored = select(*devices, q, most);
    // The rows read take their room at once, beside the text to come (row_memory.h).
    reply_limit.hold_or_refuse(row_memory::of(stored.devices));
    // An alias, not a copy: the filters below shrink stored.devices itself, which listedCount then
    // measures.
    std::list<vantri_dev_model>& kept = stored.devices;
    keepThisShard(kept);
    // Copied after the shard filter, so other instances' devices are not cleared, and before the
    // own filters, which would remove rows whose data must still be cleared.
    const QList<quint32> page = q.clear ? idsOf(kept) : QList<quint32>();
    applyOwnFilters(kept, q);
    // Too many rows are refused before anything is cleared or built.
    list_reply::refuse_past(listedCount(stored, q.form()), most, reply_limit);
    if (q.clear)
        clearStationData(page);  // the whole page, whatever the filters kept

    switch (q.form()) {
    case answer::ids: return idList(kept, reply_limit);
    case answer::count: return QJsonDocument(QJsonObject{{QStringLiteral("modems"), stored.total}});
    case answer::type_list: return textList("types", stored.types, reply_limit);
    case answer::protocol_list: return textList("protocols", stored.protocols, reply_limit);
    case answer::devices: break;
    }
    // The device objects come as finished text, which lets each row be freed as soon as it is
    // written.
    return command_reply::written(deviceObjects(kept, q, scope));
}

std::optional<qint64> DeviceReadApiHandler::mostListed(answer form) const
{
    // Built on the first call and shared by later ones; the language runs this initialisation once
    // even when calls race.
    static const QJsonObject shortestDevice = shortestDeviceObject();
    switch (form) {
    case answer::devices: return list_reply::most_rows(shortestDevice, reply_limit);
    // An id takes at least one digit. The real count is not known yet, so the frame is measured
    // with INT_MAX, ten digits wide.
    case answer::ids: return list_reply::most_values(1, reply_limit, aroundIds(INT_MAX));
    // Even an empty text takes two bytes, its quotes.
    case answer::type_list: return list_reply::most_values(2, reply_limit, aroundTexts("types"));
    case answer::protocol_list: return list_reply::most_values(2, reply_limit, aroundTexts("protocols"));
    case answer::count: break;
    }
    return std::nullopt;
}

// Tells whether the rows read are exactly the rows listed. With several shards or an own filter,
// rows may still fall away, so a long page does not yet mean a long answer. A filter added to
// applyOwnFilters has to be added here too.
bool DeviceReadApiHandler::everyStoredRowListed(const device_list_query& q) const
{
    switch (q.form()) {
    case answer::type_list:
    case answer::protocol_list: return true;
    case answer::devices:
    case answer::ids: return shard.count <= 1 && !q.max_offset && !q.work_bs && !q.find_invalid;
    case answer::count: break;
    }
    return false;
}

// A count lists no rows, so it measures 0 whatever the selection holds.
qint64 DeviceReadApiHandler::listedCount(const stored_selection& s, answer form)
{
    switch (form) {
    case answer::devices:
    case answer::ids: return qint64(s.devices.size());
    case answer::type_list: return s.types.size();
    case answer::protocol_list: return s.protocols.size();
    case answer::count: break;
    }
    return 0;
}

DeviceReadApiHandler::stored_selection DeviceReadApiHandler::select(IDevRepository& devices,
                                                                    const device_list_query& q,
                                                                    std::optional<qint64> most) const
{
    const list_reply::page asked = list_reply::page_to_read(q.limit, q.offset, most, everyStoredRowListed(q));
    // Storage computes only what is asked: a count or a text list reads no device row.
    stored_selection s;
    // A null pointer marks a result that is not wanted. The pointers follow the switches, not
    // form(): with both total and types set, both are requested although only the count is
    // answered.
    s.devices = devices.GetDevices(q.dev_ids, q.type, q.protocol, q.dl_mode, q.ul_phy, q.dl_phy,
                                   unsigned(q.ul_lasttime_from), unsigned(q.ul_lasttime_to), unsigned(q.freq_plan),
                                   asked.limit, asked.offset, q.total ? &s.total : nullptr, q.types ? &s.types : nullptr,
                                   q.protocols ? &s.protocols : nullptr);
    return s;
}

// The selection from storage carries no shard, so a page of 320 rows can shrink here.
void DeviceReadApiHandler::keepThisShard(std::list<vantri_dev_model>& page) const
{
    page.remove_if([this](const vantri_dev_model& d) { return !shard.owns(d.modem_id); });
}

QList<quint32> DeviceReadApiHandler::idsOf(const std::list<vantri_dev_model>& page)
{
    QList<quint32> ids;
    for (const vantri_dev_model& d : page)
        ids.append(d.modem_id);
    return ids;
}

void DeviceReadApiHandler::clearStationData(const QList<quint32>& ids)
{
    // Only the ids the door hands back are logged, not every id it was given.
    for (quint32 id : door->clearStationData(ids))
        log_operator(log, DEBUG) << QStringLiteral("Rabbit api man: clear bs data for %1").arg(id);
}

void DeviceReadApiHandler::applyOwnFilters(std::list<vantri_dev_model>& page, const device_list_query& q)
{
    // A row stays only if it passes each filter that is set. This runs after paging, so a page may
    // end up shorter than its limit, or empty, while later pages still hold matches.
    page.remove_if([&q](const vantri_dev_model& d) {
        return (q.max_offset && !device_list::hasOffsetBeyond(d, *q.max_offset))
            || (q.work_bs && device_list::workingStation(d) != *q.work_bs)
            || (q.find_invalid && !device_list::hasInvalidParameters(d));
    });
}

QByteArray DeviceReadApiHandler::deviceObjects(std::list<vantri_dev_model>& kept, const device_list_query& q,
                                               const QList<client_model>& scope)
{
    const dev_params_t live = liveCopiesFor(kept, q);
    // The stations are copied from the engine only if some device lacks a position and is held
    // there; otherwise an empty map will do.
    bool placing = false;
    if (q.geolocation)
        for (const vantri_dev_model& d : kept)
            placing = placing || (!hasPosition(d) && live.contains(d.modem_id));
    const bs_params_t stations = placing ? door->stationCopies() : bs_params_t();

    // The rows, and the engine's copies read for them, count with the text until each is
    // written and let go.
    list_reply::written_array out(reply_limit);
    // Covers the stored rows and the live copies. The loop takes off only the rows, because the
    // live copies stay in memory until the function returns.
    qint64 rowsHeld = row_memory::of(kept);
    for (auto it = live.cbegin(); it != live.cend(); ++it)
        rowsHeld += row_memory::of(it.value());
    out.hold_rows(rowsHeld);
    while (!kept.empty()) {
        vantri_dev_model& d = kept.front();
        // Measured before the position or the keys are changed below, so that the amount taken off
        // matches the row as it was counted.
        rowsHeld -= row_memory::of(d);
        const auto held = live.constFind(d.modem_id);
        // Placed only by the engine's stations; a device the engine does not hold is listed
        // as stored, without an estimate.
        if (q.geolocation && !hasPosition(d) && held != live.cend())
            placeNearStations(d, stations);
        // The engine's keys replace the stored ones, reduced to those the caller may see.
        if (q.apikeys && held != live.cend())
            d.apikeys = keysShownTo(scope, held->apikeys);
        out.append(JSONMan::toJsonText<vantri_dev_model>(d));
        // d refers to this row, so it may go only after its text has been appended; the lower
        // total is reported once the row is gone.
        kept.pop_front();
        out.hold_rows(rowsHeld);
    }
    return out.take();
}

dev_params_t DeviceReadApiHandler::liveCopiesFor(const std::list<vantri_dev_model>& kept,
                                                 const device_list_query& q)
{
    // With apikeys every kept device is asked for; with geolocation alone only those without a
    // position. If neither applies, the engine is not called.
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
        // A station the engine does not hold, or one without a defined position, gives the
        // estimate nothing to work from and is skipped.
        const auto station = stations.constFind(it.key());
        if (station == stations.cend() || !GeoLocation::IsLatLonDefine(station->latitude, station->longitude))
            continue;
        heard.push_back({station->latitude, station->longitude, qint32(it.key()), double(it->aver_rssi)});
    }
    // Also called when no station was usable; the device then takes over whatever Locate returns
    // for an empty list.
    const geo_estimate e = GeoLocation::Locate(std::move(heard));
    device.latitude = e.latitude;
    device.longitude = e.longitude;
    device.geo_prec = e.precision;
}

// An administrator in the scope sees every key, other callers only their own: for a device with
// keys A, B and C and a scope holding C and A, the result is A and C, in the device's order.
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
