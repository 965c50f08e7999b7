#pragma once
// VantriMan: the front of the radio engine, the one object the other subsystems see. It
// takes decoded uplinks and station heartbeats, carries downlink requests to the devices
// and radio-ready packets back to the station codec, hands everything that must be stored
// to the storage manager, keeps the client relations and answers the command handlers.
// The work lives behind it, each job in its own object: DeviceRegistry (devices of this
// shard and stations), UplinkRoad, DownlinkRoad, SaveBatches, StationHeartbeats,
// RatingPasses and StorageQuestions; the devices reach it only as their VantriDeviceHost.
// StoredMark keeps the station-link delivery up to which the flushed batches hold what
// the deliveries caused (db_confirm_stored): the station link acknowledges up to it once
// storage has committed them. Each uplink carries its delivery; close_station_delivery
// follows the last of what a delivery held, on the same road. CommandCommits keeps the
// commands' writes waiting for the commit of what they changed (await_commit), confirmed by
// storage the same way (db_confirm_commands_stored) and settled by storage itself, on its own
// thread (commandCommits()).
//
// Invariants: every member belongs to the thread the manager lives in (the engine thread);
// the operations that other threads call (marked "any thread") run there through
// engine_access and hand back copies, so no other thread ever touches the registry, the
// batches or a live model. Signal and slot names are an interface: peers connect by name.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bs_model.h"
#include "command_commits.h"
#include "device_registry.h"
#include "dlapp_model.h"
#include "downlink_entry.h"
#include "dltr.h"
#include "hb_model.h"
#include "key_relations.h"
#include "operator_writes.h"
#include "promise.h"
#include "save_batches.h"
#include "settings_records.h"
#include "shard.h"
#include "signal_payloads.h"
#include "station_heartbeats.h"
#include "storage_questions.h"
#include "stored_mark.h"
#include "ultr.h"
#include "uplink_road.h"
#include "vantri_dev_model.h"
#include "vantri_device_host.h"
#include "vantri_prot_state.h"

namespace engine_access {
class Mailbox;
}

class DownlinkIds;
class DownlinkRoad;
class RatingPasses;
class VantriDev;
class bs;

class VantriMan : public QObject, public VantriDeviceHost {
    Q_OBJECT
public:
    static constexpr int kUlQueueLimit = UplinkRoad::kQueueLimit;
    static constexpr qint64 kHeartbeatMaxAgeSecs = 60;
    static constexpr qint64 kStorageAnswerWaitSecs = StorageQuestions::kAnswerWaitSecs;

    // `devices` is taken by value and let go model by model as the devices are built (a
    // caller that moves its list in never holds a network's models twice).
    VantriMan(const std::list<bs_model>& stations, std::list<vantri_dev_model> devices,
              const std::list<dlapp_model>& stored_downlinks, const dev_clients_t& keys_to_devices,
              const dev_clients_t& keys_to_stations, const QList<QString>& admin_api_keys, Shard shard,
              bool time_sync_locked, dbman_settings settings);
    ~VantriMan() override;

    // --- registry (any thread; the shared pointers may outlive a removal) ---
    std::shared_ptr<VantriDev> getDevice(quint32 modem_id);
    std::shared_ptr<bs> getBS(quint32 bs_id);
    quint32 numOfDevices();
    quint32 numOfStations();
    qint32 get_instance_id() const override { return registry.shard().index; }
    bool belongsToThisInstance(quint32 modem_id) const;

    // Copies of live models for other threads (engine_access); empty when not registered.
    std::optional<vantri_dev_model> getDeviceModel(quint32 modem_id);
    std::optional<bs_model> getBSModel(quint32 bs_id);
    // The device-read command's one write: readers see no stations until the clear is done.
    void markBsDataClearPending(quint32 modem_id);
    // Starts emptying the station data of each listed device the engine holds: readers see
    // no stations from now on, and the device clears and saves its data on the engine
    // thread later (VantriDev::clear_bs_data). Returns the ids it holds, in list order.
    QList<quint32> clearBsData(const QList<quint32>& modem_ids);
    // Whether storage answered that it does not hold the device, or it was deleted.
    bool isDeviceNotInDb(quint32 modem_id);
    // Snapshots matched to the caller's own request (the *_asinc signals carry no id).
    dev_params_t fetchDevices(const QList<quint32>& ids);
    bs_params_t fetchAllStations();
    std::optional<vantri_prot_state> fetchProtState(quint32 modem_id);

    // The inbox through which other threads reach the engine (engine_access).
    engine_access::Mailbox& engineMailbox() override { return *mailbox; }

    // --- engine-thread look-ups without marshalling (devices, stations, tests) ---
    std::shared_ptr<VantriDev> findDevice(quint32 modem_id) const { return registry.device(modem_id); }
    std::shared_ptr<bs> findStation(quint32 bs_id) const override { return registry.station(bs_id); }

    // --- station questions (engine thread) ---
    bool isBSOnline(quint32 bs_id) const;
    int isBSHasDL(quint32 bs_id, quint32 frequency) const;
    quint16 get_preferred_freq_plan(quint32 bs_id, const VantriDev& device) const;

    // --- access ---
    bool isApiKeyAdmin(const QString& api_key) const;  // any thread
    bool isBSAlowedForUL(quint32 bs_id, quint32 modem_id) const;
    bool isBSAlowedForDL(quint32 bs_id, quint32 modem_id) const;

    // --- API read-outs (any thread) ---
    // An empty API key selects nothing; an internal caller that needs every device passes
    // all_devices = true.
    QList<int> getAllDevicesIds(const QList<int>& ids, const QString& api_key, const QString& protocol,
                                const QString& hw_type, bool all_devices = false);
    dev_params_t getAllDevicesMap();
    bs_params_t getAllBSMap();
    QPair<quint32, quint32> getActiveModemsStat() const;
    bool isTimeSyncLocked() const override;
    // Engine thread: the lock changes here and storage is handed it in the same step.
    void setTimeSyncLocked(bool locked);
    void count_active_modems();

    // --- operator writes (engine thread; operator_writes.h) ---
    // Changes the fields `change` names on the device as the engine holds it, keeping its
    // client relations and the live state it owns (VantriDev::applyOperatorWrite), and saves
    // it; a device the engine does not hold is left alone.
    void write_device_external(quint32 modem_id, const device_change& change, const device_written& written);
    // Changes the user-settable fields `change` names on the station as the engine holds it,
    // made from `stored` when it holds none, and has the fields `named` (those `change` sets)
    // stored with the next batch, and only they.
    void write_station_external(const bs_model& stored, const station_change& change, station_fields named,
                                const station_written& written);
    // Stations as another instance left them in storage: the fields clients set of each
    // `stored` station taken (one the engine does not hold is held from now on), each `gone`
    // dropped with its waiting statuses; nothing is stored.
    void take_stored_stations(const QList<bs_model>& stored, const dev_list_t& gone);
    // A client's write of devices (stations) as a whole (vantri_man_writes.cpp): every record
    // the engine does not hold is taken up from the stored one the command read while `read_at`
    // commands' commits were confirmed; when one was deleted by a command after that read, the
    // whole write is refused (no_dev_in_db / no_bs_in_db naming the first) and nothing changes.
    void write_devices(const std::vector<client_device_write>& writes, const device_written& written, quint64 read_at);
    void write_stations(const std::vector<client_station_write>& writes, const station_written& written, quint64 read_at);
    // One record a command read from storage, held from now on (taken up when the engine held
    // none); no_dev_in_db / no_bs_in_db when a command deleted it after that read.
    std::shared_ptr<VantriDev> takeUpDevice(const vantri_dev_model& stored, quint64 read_at);
    std::shared_ptr<bs> takeUpStation(const bs_model& stored, quint64 read_at);

    // --- save batching (engine thread) ---
    void queue_ultr_for_save(const ultr& u);
    void queue_dl_status(const dlapp_model& dl, const vantri_dev_model& dev);
    void queue_bs_status(const bs_model& m);
    // Flushes every batch at once (orderly stop).
    void flush_all_batches();

    // --- commands' commits (engine thread; command_commits.h) ---
    // Settles `committed` once storage has committed everything the engine was handed before
    // this call (rejected with commit_unknown when storage refuses writes meanwhile): every batch is
    // flushed now and storage asked to confirm (command_commits.h).
    void await_commit(tarvex::Resolver<void> committed);
    int writesAwaitingCommit() const { return command_commits->waiting(); }
    // What storage settles at each commit, straight from its thread (any thread); shared, so
    // that a commit ending as the engine goes finds it still there.
    std::shared_ptr<CommandCommits> commandCommits() const { return command_commits; }

    // --- downlinks ---
    // The id of a client's new downlink, held for its request until the request has been
    // queued: a token for the claimant, 0 when the engine holds the id already (another
    // request has it, or a downlink with it waits for its key or for storage). Engine thread.
    quint64 claimDownlinkId(const QString& id);
    // Gives a claim back; only the claimant's token does. Engine thread.
    void releaseDownlinkId(const QString& id, quint64 token);
    // A client's downlink, whose command answers the verdict (downlink_entry.h): the records it
    // names that the engine does not hold are taken up from what the command read, then the
    // request takes the downlink road; the claim of its id is given back after. Engine thread.
    downlink_verdict queue_answered(const downlink_request& request);
    const DownlinkIds& heldDownlinkIds() const;

    // Rating passes the devices asked for (VantriDev::increaseAllBSRatings 500 ms later).
    void schedule_rating_pass(quint32 modem_id);
    // Runs the passes that are due by tarvex::Clock (the rating timer's slot).
    void run_due_rating_passes();
    int pendingRatingPasses() const;

    // What relations_timer does when it fires (callable, so tests need not wait 10 s).
    void relations_timer_fired();

    // --- read-outs for tests and the benchmark (engine thread) ---
    int ulQueueSize() const { return uplinks->queueSize(); }
    bool ulQueueFull() const { return uplinks->full(); }
    int pendingUltrs() const { return batches.pendingMessages(); }
    int pendingDlStatuses() const { return batches.pendingDlStatuses(); }
    int pendingBsStatuses() const { return batches.pendingStationStatuses(); }
    int pendingDevices() const { return batches.pendingDevices(); }
    const QList<quint32>& modemsWithStoredDls() const;
    QTimer& relationsTimer() { return *relations_timer; }
    float averBusynessHour() const { return station_heartbeats.averBusynessHour(); }
    float averBusynessDay() const { return station_heartbeats.averBusynessDay(); }
    const StoredMark& storedMark() const { return stored_mark; }

signals:
    void db_update_all_device_params(quint32 modem_id, dlapp_model dl = dlapp_model());
    void ul_query_full();
    void ul_query_ready();
    void ulapp_out(ultr_model, vantri_dev_model dev);
    void dltr_out(dltr& dl);
    void dev_hb_out(hb_model, vantri_dev_model dev);
    void hb_out(uint bs_id);
    void rabbit_update_dl_statuses(dlapp_model, vantri_dev_model);
    // Every batch that waited (messages, downlink and station statuses, device states): storage
    // writes the set in one transaction.
    void db_save_set(SaveSet set);
    void db_save_or_create_all_devices_params(dev_params_t);
    void db_delete_devices(dev_list_t devices);
    void db_delete_stations(dev_list_t stations);
    void db_save_time_sync_lock(bool locked);
    void check_if_message_is_uniq(ultr mess);
    void devices_asinc(dev_params_t dev_list);
    void db_add_or_update_client_info(dev_clients_t, dev_clients_t);
    void stations_asinc(bs_params_t bs_list);
    void prot_asinc(vantri_prot_state prot);
    void request_all_device_client_relations();
    void request_all_station_client_relations();
    // Every batch flushed so far holds all the effects of the station-link deliveries up to
    // `sequence` (the rest of them were dropped): storage confirms it once committed.
    void db_confirm_stored(quint64 sequence);
    // The downlink-status batches up to `batch` are flushed: storage confirms them once
    // committed (downlinks_stored), and the ids they carry are free to be checked there.
    void db_confirm_downlinks_stored(quint64 batch);
    // Every batch flushed so far holds what the commands awaiting confirmation `number` wrote:
    // storage confirms it once committed (commands_stored), or says it refuses writes.
    void db_confirm_commands_stored(quint64 number);

public slots:
    void handle_ultr(ultr u);
    void handle_bs(bs_model hb);
    void db_all_device_params_updated(vantri_dev_model dev, bool no_in_db, dlapp_model dl);
    void delete_all_expired();
    void ulapp_in(ultr_model& message);
    void dev_hb_in(hb_model& heartbeat);
    void dltr_in(dltr& d);
    // Any thread. KEY placeholders are filled only for requests marked authorised.
    void queue_dlapp(dlapp_model request);
    void update_all_devices_api_keys(dev_clients_t apikeysANDdevices);
    void update_all_stations_api_keys(dev_clients_t apikeysANDstations);
    // The administrators' keys as storage holds them now, re-read with the client relations.
    void update_admin_api_keys(QList<QString> keys);
    // A client write: each listed key's devices, stations and role (an administrator's or
    // not) change here at once, and storage is handed the write.
    void update_devices_api_keys_external(dev_clients_t apikeysANDdevices, dev_clients_t apikeysANDstations);
    void update_devices_external(dev_params_t devs);
    void update_device_external(vantri_dev_model dev_model);
    void delete_devices(dev_list_t devs);
    void delete_stations(dev_list_t stations);
    void update_bs_external(bs_model bs);
    void stop_app();
    void message_uniq(ultr mess, bool is_uniq);
    void update_all_device_params(vantri_dev_model dev);
    void check_if_need_to_save_smth();
    void send_all_dls();
    void get_devices_asinc(QList<quint32> devices);
    void get_prot_state_asinc(uint state);
    void get_alldevices_asinc();
    void get_allstations_asinc();
    // Queues a request whose KEY placeholder the calling command has authorised (it checked
    // the caller's access to the key's device). Any thread.
    void queue_dlapp_authorised(dlapp_model request);
    // Everything station-link delivery `sequence` held has reached the engine (its uplinks
    // carry the sequence): the mark may pass it once they are stored or dropped.
    void close_station_delivery(quint64 sequence);
    // The station link's window of unacknowledged deliveries fills: flush as soon as the
    // mark can move.
    void flush_for_acknowledgement();
    // Storage committed the downlink-status batches up to `batch`.
    void downlinks_stored(quint64 batch);
    // The station link hands over up to `deliveries` messages before an acknowledgement: the
    // batches let a flush carry what such a window brings (see SaveBatches::setWindow).
    void set_station_window(int deliveries);
    // Storage committed everything sent before the commands' confirmation `number`. Any thread.
    void commands_stored(quint64 number);
    // Storage refuses writes (`fault`) with the commands' confirmation `number` waiting behind
    // them: the commands awaiting it are told their outcome is not known (their changes are
    // written only if storage takes writes again before the server stops). Any thread.
    void commands_refused(quint64 number, QString fault);

protected slots:
    void processAllUplinks();

private:
    // What the devices reach (VantriDeviceHost).
    void scheduleRatingPass(quint32 modem_id) override { schedule_rating_pass(modem_id); }
    void saveDevice(const vantri_dev_model& dev) override { update_all_device_params(dev); }
    void reportDownlinkStatus(const dlapp_model& dl, const vantri_dev_model& dev) override { queue_dl_status(dl, dev); }
    void messageAssembled(ultr_model& message) override { ulapp_in(message); }
    void heartbeatReceived(hb_model& heartbeat) override { dev_hb_in(heartbeat); }
    void packetReady(dltr& packet) override { dltr_in(packet); }

    // A device or station taken up gets the keys that reach it.
    std::shared_ptr<VantriDev> registerNewDevice(const vantri_dev_model& m);
    std::shared_ptr<bs> registerStation(const bs_model& m);
    void giveKeys(VantriDev& device) const;
    void giveKeys(bs& station) const;
    void setAdministrator(const QString& key, bool administrator);
    // A re-read's answer that a client write overtook: not taken (logged).
    bool rereadOvertaken(const char* what) const;
    void startTimers();
    void connectParts();
    // The duplicate test at storage; the uplink's delivery waits for the answer.
    void askStorageWhetherStored(const ultr& u);
    // Flushes every batch and states the mark when it can move and is due (age or window).
    void stateStoredMarkIfDue();
    // Flushes every batch and states what they cover, when that moves the mark.
    void stateStoredMark(qint64 now_ms);

    engine_access::Mailbox* mailbox;  // child: lives and moves with the manager
    DeviceRegistry registry;
    SaveBatches batches;
    StationHeartbeats station_heartbeats;
    StoredMark stored_mark;
    const std::shared_ptr<CommandCommits> command_commits = std::make_shared<CommandCommits>();
    // Children: they live and move with the manager.
    StorageQuestions* questions;
    RatingPasses* rating_passes;
    UplinkRoad* uplinks;
    DownlinkRoad* downlinks;
    QList<QString> admin_api_keys;  // under admin_keys_mutex: read from any thread
    mutable std::mutex admin_keys_mutex;
    KeyRelations relations;
    quint64 relation_writes = 0;             // client writes taken so far
    std::optional<quint64> reread_asked_at;  // relation_writes when the last re-read was asked
    QTimer* expiry_timer;
    QTimer* uplink_timer;
    QTimer* active_modems_timer;
    std::unique_ptr<QTimer> relations_timer;
    std::atomic<quint32> active_modems_hour{0};
    std::atomic<quint32> active_modems_day{0};
    std::atomic<bool> time_sync_locked{false};
};
