// VantriMan: construction, the registry and its shard, and the uplink road.
#include "vantri_man.h"

#include "bs.h"
#include "clock.h"
#include "engine_access.h"
#include "hex_id.h"
#include "exceptions.h"
#include "log_quote.h"
#include "logger.h"
#include "meta_types.h"
#include "vantri_dev.h"

namespace {


void registerEngineMetaTypes()
{
    tarvex::register_meta_types();
    register_vantri_prot_state_meta_type();
    qRegisterMetaType<QList<ultr>>("QList<ultr>");
    qRegisterMetaType<QList<bs_model>>("QList<bs_model>");
    qRegisterMetaType<QList<uint>>("QList<uint>");
    qRegisterMetaType<QList<quint32>>("QList<quint32>");
    qRegisterMetaType<dlapp_model>("dlapp_model");
    qRegisterMetaType<vantri_dev_model>("vantri_dev_model");
}

bool inLegacyRanges(quint32 id)
{
    return (id >= 0x6F0000 && id <= 0x6F7000) || (id >= 0x6FA000 && id <= 0x6FD000);
}

} // namespace

VantriMan::VantriMan(const std::list<bs_model>& stored_stations, const std::list<vantri_dev_model>& stored_devices,
                     const std::list<dlapp_model>& stored_downlinks, const dev_clients_t& keys_to_devices,
                     const dev_clients_t& keys_to_stations, const QList<QString>& admin_keys, int instances,
                     int instance, bool time_sync, dbman_settings settings)
    : QObject(nullptr), mailbox(new engine_access::Mailbox(this)), admin_api_keys(admin_keys), expiry_timer(new QTimer(this)), uplink_timer(new QTimer(this)),
      active_modems_timer(new QTimer(this)),
      batches(settings.max_mapped_dev_to_save, settings.max_mapped_dev_live_time_msec),
      relations_timer(std::make_unique<QTimer>())
{
    registerEngineMetaTypes();
    // The shard: a bad instance setting falls back to one instance.
    if (instances < 1) {
        log_operator(_logger(), ERROR) << "VantriMan: instance count " << instances << " taken as 1";
        instances = 1;
    }
    if (instance < 0 || instance >= instances) {
        log_operator(_logger(), ERROR) << "VantriMan: instance number " << instance << " outside 0.."
                                       << (instances - 1) << ", taken as 0";
        instance = 0;
    }
    instances_num = instances;
    instance_id = instance;
    time_sync_locked = time_sync;

    // Timers: expiry of held copies, uplink passes, active-modem counts, device saves,
    // relation re-reads and rating passes.
    expiry_timer->setInterval(5000);
    connect(expiry_timer, SIGNAL(timeout()), this, SLOT(delete_all_expired()));
    expiry_timer->start();
    uplink_timer->setInterval(200);
    connect(uplink_timer, SIGNAL(timeout()), this, SLOT(processAllUplinks()));
    uplink_timer->start();
    active_modems_timer->setInterval(60000);
    connect(active_modems_timer, &QTimer::timeout, this, [this] { count_active_modems(); });
    active_modems_timer->start();
    connect(&batches.deviceTick(), SIGNAL(timeout()), this, SLOT(check_if_need_to_save_smth()));
    batches.deviceTick().start();
    connect(&batches, &SaveBatches::messagesDue, this, &VantriMan::db_save_ultrs);
    connect(&batches, &SaveBatches::dlStatusesDue, this, &VantriMan::db_update_dl_statuses);
    connect(&batches, &SaveBatches::stationStatusesDue, this, &VantriMan::db_save_bs_statuses);
    connect(&batches, &SaveBatches::devicesDue, this, &VantriMan::db_save_all_devices_params);
    relations_timer->setSingleShot(true);
    relations_timer->setInterval(10000);
    connect(relations_timer.get(), &QTimer::timeout, this, &VantriMan::relations_timer_fired);
    rating_timer = new QTimer(this);
    rating_timer->setSingleShot(true);
    connect(rating_timer, &QTimer::timeout, this, &VantriMan::run_due_rating_passes);

    for (const bs_model& m : stored_stations)
        stations.insert(m.bs_id, std::make_shared<bs>(m, this));
    // Only the devices of this instance's shard are held.
    devices.reserve(qMax<int>(1, static_cast<int>(stored_devices.size()) / instances_num));
    for (const vantri_dev_model& m : stored_devices)
        if (belongsToThisInstance(m.modem_id))
            registerNewDevice(m);
    // Downlinks stored before a restart wait in their devices until send_all_dls.
    for (const dlapp_model& dl : stored_downlinks) {
        auto d = devices.value(dl.modem_id);
        if (!d)
            continue;
        d->queue_dlapp(dl, true);
        modems_with_stored_dls.append(dl.modem_id);
    }
    update_all_devices_api_keys(keys_to_devices);
    update_all_stations_api_keys(keys_to_stations);
    count_active_modems();
}

VantriMan::~VantriMan()
{
    // Devices and stations keep a plain pointer back; make sure none outlives us with it.
    devices.clear();
    stations.clear();
}

bool VantriMan::belongsToThisInstance(quint32 modem_id) const
{
    return instances_num <= 1 || modem_id % static_cast<quint32>(instances_num) == static_cast<quint32>(instance_id);
}

void VantriMan::schedule_rating_pass(quint32 modem_id)
{
    rating_passes.emplace_back(tarvex::Clock::nowMs() + 500, modem_id);
    if (!rating_timer->isActive())
        rating_timer->start(500);
}

void VantriMan::run_due_rating_passes()
{
    const qint64 now = tarvex::Clock::nowMs();
    while (!rating_passes.empty() && rating_passes.front().first <= now) {
        const quint32 id = rating_passes.front().second;
        rating_passes.pop_front();
        if (auto d = devices.value(id))
            d->increaseAllBSRatings();
    }
    if (!rating_passes.empty())
        rating_timer->start(int(qBound<qint64>(1, rating_passes.front().first - now, 500)));
}

std::shared_ptr<VantriDev> VantriMan::registerNewDevice(const vantri_dev_model& m)
{
    auto d = std::make_shared<VantriDev>(m, this);
    devices.insert(m.modem_id, d);
    // The device reaches ulapp_in, dev_hb_in and dltr_in directly (VantriDev::emit_*).
    return d;
}

// ---------------------------------------------------------------- registry for other threads

std::shared_ptr<VantriDev> VantriMan::getDevice(quint32 modem_id)
{
    return engine_access::call(*mailbox, [this, modem_id] { return devices.value(modem_id); });
}

std::shared_ptr<bs> VantriMan::getBS(quint32 bs_id)
{
    return engine_access::call(*mailbox, [this, bs_id] { return stations.value(bs_id); });
}

quint32 VantriMan::numOfDevices()
{
    return engine_access::call(*mailbox, [this] { return static_cast<quint32>(devices.size()); });
}

quint32 VantriMan::numOfStations()
{
    return engine_access::call(*mailbox, [this] { return static_cast<quint32>(stations.size()); });
}

std::optional<vantri_dev_model> VantriMan::getDeviceModel(quint32 modem_id)
{
    return engine_access::call(*mailbox, [this, modem_id]() -> std::optional<vantri_dev_model> {
        auto d = devices.value(modem_id);
        if (!d)
            return std::nullopt;
        return d->model();
    });
}

std::optional<bs_model> VantriMan::getBSModel(quint32 bs_id)
{
    return engine_access::call(*mailbox, [this, bs_id]() -> std::optional<bs_model> {
        auto s = stations.value(bs_id);
        if (!s)
            return std::nullopt;
        return s->get_model();
    });
}

void VantriMan::markBsDataClearPending(quint32 modem_id)
{
    engine_access::call(*mailbox, [this, modem_id] {
        if (auto d = devices.value(modem_id))
            d->markStationDataClearPending();
    });
}

QList<quint32> VantriMan::clearBsData(const QList<quint32>& modem_ids)
{
    return engine_access::call(*mailbox, [this, modem_ids] {
        QList<quint32> held;
        for (quint32 id : modem_ids) {
            auto d = devices.value(id);
            if (!d)
                continue;
            d->markStationDataClearPending();
            // Queued even on the engine thread: the caller's reply never waits for the save.
            QMetaObject::invokeMethod(d.get(), "clear_bs_data", Qt::QueuedConnection);
            held.append(id);
        }
        return held;
    });
}

bool VantriMan::isDeviceNotInDb(quint32 modem_id)
{
    return engine_access::call(*mailbox, [this, modem_id] {
        auto d = devices.value(modem_id);
        return d && d->storage().notInStorage();
    });
}

dev_params_t VantriMan::fetchDevices(const QList<quint32>& ids)
{
    return engine_access::call(*mailbox, [this, ids] {
        dev_params_t out;
        for (quint32 id : ids)
            if (auto d = devices.value(id))
                out.insert(id, d->model());
        return out;
    });
}

bs_params_t VantriMan::fetchAllStations()
{
    return engine_access::call(*mailbox, [this] { return getAllBSMap(); });
}

std::optional<vantri_prot_state> VantriMan::fetchProtState(quint32 modem_id)
{
    return engine_access::call(*mailbox, [this, modem_id]() -> std::optional<vantri_prot_state> {
        auto d = devices.value(modem_id);
        if (!d)
            return std::nullopt;
        vantri_prot_state s;
        d->protocol().get_state(s);
        return s;
    });
}

// ---------------------------------------------------------------- uplink road

void VantriMan::handle_ultr(ultr u)
{
    const quint32 M = u.get_model().modem_id;
    if (!belongsToThisInstance(M))
        return;
    if (u.get_model().generation == 0 && !inLegacyRanges(M)) {
        log_operator(_logger(), DEBUG) << "Kaldri packet: " << hexId(M);
        return;
    }
    if (!devices.contains(M)) {
        vantri_dev_model m;
        m.modem_id = M;
        auto d = registerNewDevice(m);
        log_operator(_logger(), DEBUG) << "Emit get modem data in DB :" << hexId(M);
        askStorageFor(*d, M);
    }
    if (auto station = stations.value(u.get_model().station_id))
        station->get_mutable_model().binary_mark = u.get_model().binary_mark;
    ul_queue.append(u);
    if (ul_queue.size() > kUlQueueLimit && !ul_queue_full) {
        ul_queue_full = true;
        log_operator(_logger(), DEBUG) << "VantriMan: ul_query_full_or_free(true)" << '\n';
        emit ul_query_full();
    }
    processAllUplinks();
}

void VantriMan::askStorageFor(VantriDev& d, quint32 modem_id, const dlapp_model& dl)
{
    d.storageAsked();
    emit db_update_all_device_params(modem_id, dl);
}

bool VantriMan::handleWaitingDevice(VantriDev& d, quint32 modem_id)
{
    // A lost answer must not hold the device's uplinks (and the consumer) for good.
    if ((tarvex::Clock::nowMs() - d.storage().askedAt().toMSecsSinceEpoch()) / 1000 <= kStorageAnswerWaitSecs)
        return false;
    bool droppedAny = false;
    if (d.storage().unansweredQuestions() >= 2) {
        int dropped = 0;
        for (auto it = ul_queue.begin(); it != ul_queue.end();) {
            if (it->get_model().modem_id == modem_id) {
                it = ul_queue.erase(it);
                ++dropped;
                droppedAny = true;
            } else {
                ++it;
            }
        }
        log_operator(_logger(), ERROR) << "Storage did not answer for modem " << hexId(modem_id) << ": dropped "
                                       << dropped << " held uplinks";
    } else {
        log_operator(_logger(), ERROR) << "Storage did not answer for modem " << hexId(modem_id)
                                       << " within 60 s, asking again";
    }
    askStorageFor(d, modem_id);
    return droppedAny;
}

bool VantriMan::firstPassChecks(ultr& u, VantriDev& d)
{
    const ultr_model& m = u.get_model();
    const quint32 M = m.modem_id;
    if (d.storage().notInStorage()) {
        log_operator(_logger(), DEBUG) << "No modem in DB: " << hexId(M);
        if (d.storage().answeredAt().secsTo(tarvex::Clock::nowUtc()) > kStorageAnswerWaitSecs)
            askStorageFor(d, M);
        return false;
    }
    if (m.generation == 0) {
        if (m.iterator == 0 && m.payload == QByteArray(8, '\0')) {
            log_operator(_logger(), DEBUG) << "Autocorrection filtered id: " << hexId(M);
            return false;
        }
        d.decipherLegacy(u);
        return true;
    }
    const QByteArray received = m.payload;
    if (!d.checkAndDecipher(u)) {
        QString line = QString("CRC mismatch id:  %1 bs: %2 PLD: %3")
                           .arg(hexId(M))
                           .arg(m.station_id)
                           .arg(log_quote::hex(received));
        line += m.generation == 2 ? QString(" Crypto_iter: %1").arg(m.crypto_iter) : QString(" Iter: %1").arg(m.iterator);
        log_operator(_logger(), DEBUG) << line;
        return false;
    }
    return true;
}

void VantriMan::processAllUplinks()
{
    if (in_pass)
        return;
    in_pass = true;
    for (auto it = ul_queue.begin(); it != ul_queue.end();) {
        ultr& u = *it;
        const quint32 M = u.get_model().modem_id;
        const auto found = devices.constFind(M);
        if (found == devices.constEnd()) {
            // The device was deleted while its uplinks waited.
            log_operator(_logger(), DEBUG) << "Uplink of deleted modem dropped: " << hexId(M);
            it = ul_queue.erase(it);
            continue;
        }
        VantriDev* d = found->get();
        if (d->waitingForStorage()) {
            if (handleWaitingDevice(*d, M))
                it = ul_queue.begin();  // uplinks were dropped: the cursor is stale
            else
                ++it;
            continue;
        }
        if (!u.uniq_mark && !u.copy_mark && !firstPassChecks(u, *d)) {
            it = ul_queue.erase(it);
            continue;
        }
        const quint32 S = u.get_model().station_id;
        if (!isBSAlowedForUL(S, M)) {
            log_operator(_logger(), DEBUG)
                << QString("Client has no UL access for modem %1 through station %2 ").arg(M).arg(S);
            it = ul_queue.erase(it);
            continue;
        }
        if (auto station = stations.value(S))
            u.get_mutable_model().bs_tz = station->get_model().timezone_offset;
        ultr work = u;
        it = ul_queue.erase(it);
        // Keep the device alive through its own signals, whatever they lead to.
        const std::shared_ptr<VantriDev> hold = *found;
        if (d->handle_ultr(work))
            queue_ultr_for_save(work);
        else
            emit check_if_message_is_uniq(work);
    }
    in_pass = false;

    batches.flushOldAfterPass();
    if (ul_queue.isEmpty() && ul_queue_full) {
        ul_queue_full = false;
        log_operator(_logger(), DEBUG) << "VantriMan: ul_query_full_or_free(false)" << '\n';
        emit ul_query_ready();
    }
}

void VantriMan::message_uniq(ultr mess, bool is_uniq)
{
    ultr copy = mess;
    if (is_uniq)
        copy.uniq_mark = true;
    else
        copy.copy_mark = true;
    handle_ultr(copy);
}

void VantriMan::dropQueuedUplinksOf(quint32 modem_id)
{
    for (auto it = ul_queue.begin(); it != ul_queue.end();) {
        if (it->get_model().modem_id == modem_id)
            it = ul_queue.erase(it);
        else
            ++it;
    }
}

void VantriMan::db_all_device_params_updated(vantri_dev_model dev, bool no_in_db, dlapp_model dl)
{
    auto d = devices.value(dev.modem_id);
    if (!d)
        return;
    d->storageAnswered(dev, no_in_db);

    // A KEY request that waited for this device's key.
    bool authorised = false;
    for (int i = 0; i < key_requests_waiting.size(); ++i) {
        const KeyWait& w = key_requests_waiting[i];
        if (w.key_modem == dev.modem_id && w.request.tag_id == dl.tag_id && w.request.modem_id == dl.modem_id) {
            key_requests_waiting.removeAt(i);
            authorised = true;
            break;
        }
    }
    if (no_in_db) {
        dropQueuedUplinksOf(dev.modem_id);
        if (authorised) {
            if (auto target = devices.value(dl.modem_id))
                refuseDownlink(dl, target->model(), "key device not in storage");
        }
        return;
    }
    if (dl.modem_id == 0)
        return;
    if (!authorised) {
        // Only KEY requests travel with a storage question; this one was refused meanwhile.
        log_operator(_logger(), DEBUG) << "Late storage answer for a KEY request of modem " << hexId(dl.modem_id)
                                       << " dropped, dl_id = " << dl.tag_id;
        return;
    }
    queueDlappChecked(dl, true);
}

void VantriMan::ulapp_in(ultr_model& message)
{
    ultr u(message);
    queue_ultr_for_save(u);
    auto d = devices.value(message.modem_id);
    emit ulapp_out(message, d ? d->model() : vantri_dev_model());
}

void VantriMan::dev_hb_in(hb_model& heartbeat)
{
    auto d = devices.value(heartbeat.modem_id);
    emit dev_hb_out(heartbeat, d ? d->model() : vantri_dev_model());
}

void VantriMan::delete_all_expired()
{
    for (auto& d : devices)
        d->delete_all_expired();
}

void VantriMan::stop_app()
{
    // The last batches (the device batch carries the downlink crypto iterators) leave before
    // the storage thread is asked to quit.
    flush_all_batches();
    throw stop_application();
}
