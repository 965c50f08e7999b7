// VantriMan: construction, the wiring of its parts, and the slots that hand uplinks,
// storage answers and device outputs to them.
#include "vantri_man.h"

#include "bs.h"
#include "clock.h"
#include "downlink_road.h"
#include "engine_access.h"
#include "exceptions.h"
#include "logger.h"
#include "meta_types.h"
#include "rating_passes.h"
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

} // namespace

VantriMan::VantriMan(const std::list<bs_model>& stored_stations, std::list<vantri_dev_model> stored_devices,
                     const std::list<dlapp_model>& stored_downlinks, const dev_clients_t& keys_to_devices,
                     const dev_clients_t& keys_to_stations, const QList<QString>& admin_keys, Shard shard,
                     bool time_sync, dbman_settings settings)
    : QObject(nullptr), mailbox(new engine_access::Mailbox(this)), registry(shard),
      batches(settings.max_mapped_dev_to_save, settings.max_mapped_dev_live_time_msec),
      questions(new StorageQuestions(this)),
      rating_passes(new RatingPasses(
          [this](quint32 modem_id) {
              if (auto d = registry.device(modem_id))
                  d->increaseAllBSRatings();
          },
          this)),
      uplinks(new UplinkRoad(registry, *questions, batches, this, this)),
      downlinks(new DownlinkRoad(registry, *questions, batches, this, this)), admin_api_keys(admin_keys),
      expiry_timer(new QTimer(this)), uplink_timer(new QTimer(this)), active_modems_timer(new QTimer(this)),
      relations_timer(std::make_unique<QTimer>())
{
    registerEngineMetaTypes();
    time_sync_locked = time_sync;
    connectParts();
    startTimers();

    for (const bs_model& m : stored_stations)
        registerStation(m);
    // Only the devices of this instance's shard are held.
    registry.reserveDevices(qMax<int>(1, static_cast<int>(stored_devices.size()) / registry.shard().count));
    while (!stored_devices.empty()) {
        const vantri_dev_model& m = stored_devices.front();
        if (registry.belongsToThisInstance(m.modem_id))
            registerNewDevice(m);
        stored_devices.pop_front();
    }
    // Downlinks stored before a restart wait in their devices until send_all_dls.
    for (const dlapp_model& dl : stored_downlinks) {
        auto d = registry.device(dl.modem_id);
        if (!d)
            continue;
        d->queue_dlapp(dl, true);
        downlinks->rememberStoredDownlinkOf(dl.modem_id);
    }
    update_all_devices_api_keys(keys_to_devices);
    update_all_stations_api_keys(keys_to_stations);
    count_active_modems();
}

VantriMan::~VantriMan()
{
    // Devices and stations keep a plain pointer back; make sure none outlives us with it.
    registry.clear();
    command_commits->abandon();
}

void VantriMan::connectParts()
{
    connect(questions, &StorageQuestions::question, this, &VantriMan::db_update_all_device_params);
    connect(uplinks, &UplinkRoad::became_full, this, &VantriMan::ul_query_full);
    connect(uplinks, &UplinkRoad::became_ready, this, &VantriMan::ul_query_ready);
    connect(uplinks, &UplinkRoad::uniqueness_question, this, &VantriMan::askStorageWhetherStored);
    connect(downlinks, &DownlinkRoad::status_changed, this, &VantriMan::rabbit_update_dl_statuses);
    connect(downlinks, &DownlinkRoad::packet_out, this, &VantriMan::dltr_out);
    connect(&batches, &SaveBatches::due, this, &VantriMan::db_save_set);
    // After the set itself, so storage confirms its downlink statuses once the set is committed.
    connect(&batches, &SaveBatches::due, this, [this] {
        if (const quint64 batch = downlinks->statusBatchFlushed())
            emit db_confirm_downlinks_stored(batch);
    });
}

void VantriMan::startTimers()
{
    // Held uplink copies expire; the uplink queue is passed even without new uplinks (a
    // storage answer may have freed it); active devices are counted each minute; the device
    // batch and the KEY requests are looked at on the device tick; relations are re-read
    // 10 s after a client write.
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
    relations_timer->setSingleShot(true);
    relations_timer->setInterval(10000);
    connect(relations_timer.get(), &QTimer::timeout, this, &VantriMan::relations_timer_fired);
}

bool VantriMan::belongsToThisInstance(quint32 modem_id) const
{
    return registry.belongsToThisInstance(modem_id);
}

std::shared_ptr<VantriDev> VantriMan::registerNewDevice(const vantri_dev_model& m)
{
    // The device reaches the manager only as its host (saves, statuses, messages, packets).
    std::shared_ptr<VantriDev> d = registry.addDevice(m, this);
    giveKeys(*d);
    return d;
}

// ---------------------------------------------------------------- rating passes

void VantriMan::schedule_rating_pass(quint32 modem_id)
{
    rating_passes->schedule(modem_id);
}

void VantriMan::run_due_rating_passes()
{
    rating_passes->runDue();
}

int VantriMan::pendingRatingPasses() const
{
    return rating_passes->pending();
}

// ---------------------------------------------------------------- uplinks and storage answers

void VantriMan::handle_ultr(ultr u)
{
    uplinks->enter(u);
}

void VantriMan::processAllUplinks()
{
    uplinks->pass();
    stateStoredMarkIfDue();
}

void VantriMan::message_uniq(ultr mess, bool is_uniq)
{
    stored_mark.release(mess.delivery.sequence);
    uplinks->continueAfterUniquenessAnswer(mess, is_uniq);
}

void VantriMan::db_all_device_params_updated(vantri_dev_model dev, bool no_in_db, dlapp_model dl)
{
    const quint32 modem_id = dev.modem_id;
    const bool key_request_waited = questions->takeKeyRequest(modem_id, dl);
    auto d = registry.device(modem_id);
    if (!d) {
        if (!registry.unknown().questionOut(modem_id)) {
            // Asked before the device was deleted (or never): the answer may tell what
            // storage held before, so it revives nothing.
            if (key_request_waited)
                downlinks->continueAfterKeyAnswer(dl, true, false);
            return;
        }
        if (no_in_db) {
            registry.unknown().notInStorage(modem_id, tarvex::Clock::nowUtc());
            downlinks->continueAfterKeyAnswer(dl, key_request_waited, false);
            return;
        }
        d = registerNewDevice(dev);  // stored since the last answer: taken up
    }
    d->storageAnswered(dev, no_in_db);
    giveKeys(*d);
    uplinks->storageAnswered(modem_id, !no_in_db);
    downlinks->continueAfterKeyAnswer(dl, key_request_waited, !no_in_db);
    // A device storage does not hold is no live device: nothing answers or announces it.
    if (no_in_db)
        registry.removeDevice(modem_id, tarvex::Clock::nowUtc());
}

// ---------------------------------------------------------------- device outputs

void VantriMan::ulapp_in(ultr_model& message)
{
    ultr u(message);
    queue_ultr_for_save(u);
    auto d = registry.device(message.modem_id);
    emit ulapp_out(message, d ? d->model() : vantri_dev_model());
}

void VantriMan::dev_hb_in(hb_model& heartbeat)
{
    auto d = registry.device(heartbeat.modem_id);
    emit dev_hb_out(heartbeat, d ? d->model() : vantri_dev_model());
}

void VantriMan::delete_all_expired()
{
    for (auto& d : registry.devices())
        d->delete_all_expired();
}

// ---------------------------------------------------------------- downlinks

void VantriMan::queue_dlapp(dlapp_model request)
{
    engine_access::call(*mailbox, [this, request] { downlinks->queueChecked(request, false); });
}

void VantriMan::queue_dlapp_authorised(dlapp_model request)
{
    engine_access::call(*mailbox, [this, request] { downlinks->queueChecked(request, true); });
}

quint64 VantriMan::claimDownlinkId(const QString& id)
{
    return downlinks->claimId(id);
}

void VantriMan::releaseDownlinkId(const QString& id, quint64 token)
{
    downlinks->releaseId(id, token);
}

const DownlinkIds& VantriMan::heldDownlinkIds() const
{
    return downlinks->heldIds();
}

void VantriMan::downlinks_stored(quint64 batch)
{
    downlinks->statusesStoredUpTo(batch);
}

void VantriMan::send_all_dls()
{
    downlinks->sendStoredDownlinks();
}

const QList<quint32>& VantriMan::modemsWithStoredDls() const
{
    return downlinks->modemsWithStoredDls();
}

void VantriMan::dltr_in(dltr& d)
{
    downlinks->handOverToStation(d);
}

void VantriMan::queue_dl_status(const dlapp_model& dl, const vantri_dev_model& dev)
{
    downlinks->reportStatus(dl, dev);
}

// ---------------------------------------------------------------- save batches

void VantriMan::queue_ultr_for_save(const ultr& u)
{
    batches.queueMessage(u);
}

void VantriMan::queue_bs_status(const bs_model& m)
{
    batches.queueStationStatus(m);
}

void VantriMan::update_all_device_params(vantri_dev_model dev)
{
    batches.queueDevice(dev);
}

void VantriMan::check_if_need_to_save_smth()
{
    downlinks->refuseOverdueKeyRequests();
    batches.flushOldOnTick();
}

void VantriMan::flush_all_batches()
{
    batches.flushAll();
    // The orderly stop: storage confirms what the last batches cover.
    stateStoredMark(tarvex::Clock::nowMs());
}

void VantriMan::stop_app()
{
    // The last batches (the device batch carries the downlink crypto iterators) leave before
    // the storage thread is asked to quit.
    flush_all_batches();
    throw stop_application();
}
