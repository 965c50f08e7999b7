/*
 * Lets other threads use a running VantriMan through the EngineApi interface. Some answers are
 * read directly, some come from a mailbox call that waits, some arrive through a promise, and many
 * changes are only posted, so their caller goes on at once. A posted change returns nothing, so a
 * command that must know its writes are stored posts them first and then asks for commitBarrier.
 * copyAllForPublishing and stopServer use Qt's queued invocation instead of the mailbox.
 */
#include "vantri_man_door.h"

#include <QMetaObject>
#include <iterator>

#include "commit_unknown.h"
#include "downlink_request_checks.h"
#include "engine_access.h"
#include "prot_state_json.h"
#include "vantri_dev.h"
#include "vantri_man.h"

namespace {

// No method hands out a VantriDev or bs pointer: callers get copies, ids, counts or finished
// records, so the live objects stay with the engine's thread. Keep to this when adding an
// operation.
class VantriManDoor final : public EngineApi {
public:
    explicit VantriManDoor(std::shared_ptr<VantriMan> engine) : engine(std::move(engine)) {}

    QPair<quint32, quint32> activeDeviceCounts() const override { return engine->getActiveModemsStat(); }
    bool timeSyncLocked() const override { return engine->isTimeSyncLocked(); }
    void setTimeSyncLocked(bool locked) override
    {
        VantriMan* e = engine.get();
        // Goes through the mailbox although the flag itself is atomic, because the setter also
        // emits the signal that saves it, and that should happen on the engine's thread.
        engine_access::call(engine->engineMailbox(), [e, locked] { e->setTimeSyncLocked(locked); });
    }
    bool isAdministratorKey(const QString& api_key) const override { return engine->isApiKeyAdmin(api_key); }
    QList<int> deviceIdsFor(const QList<int>& ids, const QString& api_key, const QString& protocol,
                            const QString& hw_type) override
    {
        return engine->getAllDevicesIds(ids, api_key, protocol, hw_type);
    }

    quint32 deviceCount() override { return engine->numOfDevices(); }
    quint32 stationCount() override { return engine->numOfStations(); }
    dev_params_t deviceCopies(const QList<quint32>& modem_ids) override { return engine->fetchDevices(modem_ids); }
    bs_params_t stationCopies() override { return engine->fetchAllStations(); }
    QList<quint32> clearStationData(const QList<quint32>& modem_ids) override { return engine->clearBsData(modem_ids); }

    void copyAllForPublishing(bool with_stations,
                              std::function<void(const dev_params_t&, const bs_params_t&)> deliver) override
    {
        // The queued task holds a share of the engine, unlike the tasks of post(), so the engine
        // lives at least until deliver has run. deliver runs on the engine's thread and gets
        // references to temporary copies: it must copy whatever it wants to keep.
        std::shared_ptr<VantriMan> e = engine;
        QMetaObject::invokeMethod(
            e.get(),
            [e, with_stations, deliver = std::move(deliver)]() {
                const dev_params_t devices = e->getAllDevicesMap();
                deliver(devices, with_stations ? e->getAllBSMap() : bs_params_t());
            },
            Qt::QueuedConnection);
    }

    // Asks in slices so that one long list does not occupy the engine in a single stretch: 250 ids
    // with per_request 100 make three calls of 100, 100 and 50. per_request must be above 0, as it
    // is the loop's step. The wait applies to each call, not to the whole. Unknown ids are
    // skipped, so results do not line up with modem_ids by position.
    std::vector<report_device> reportViews(const QList<quint32>& modem_ids, std::chrono::milliseconds wait,
                                           int per_request) override
    {
        std::vector<report_device> all;
        all.reserve(size_t(modem_ids.size()));
        VantriMan* e = engine.get();
        for (int first = 0; first < modem_ids.size(); first += per_request) {
            const QList<quint32> ids = modem_ids.mid(first, per_request);
            // Made and first written here, so that the engine thread only fills records in place.
            std::vector<report_device> slice(size_t(ids.size()));
            slice = engine_access::call(
                engine->engineMailbox(),
                [e, ids, slice = std::move(slice)]() mutable {
                    size_t held = 0;
                    // Found devices are packed to the front: for three ids with the second
                    // unknown, slots 0 and 1 are filled and the resize cuts the vector to 2.
                    for (quint32 id : ids)
                        if (const std::shared_ptr<VantriDev> d = e->findDevice(id))
                            slice[held++] = report_view(d->model());
                    slice.resize(held);
                    // slice is a capture, not a local variable of the lambda, so without the move
                    // the return would copy the records on the engine's thread.
                    return std::move(slice);
                },
                wait);
            std::move(slice.begin(), slice.end(), std::back_inserter(all));
        }
        return all;
    }

    // Both callbacks run later on the engine's thread, so what they capture must outlive this
    // call. For an unknown modem neither is called.
    void writeDevice(quint32 modem_id, device_change change, device_written written) override
    {
        post([modem_id, change = std::move(change), written = std::move(written)](VantriMan& e) {
            e.write_device_external(modem_id, change, written);
        });
    }
    // Unlike writeDevice this waits for the engine, so a normal return means the writes have been
    // applied there; whether storage has them is commitBarrier's matter.
    void writeDevices(std::vector<client_device_write> writes, device_written written, quint64 read_at) override
    {
        VantriMan* e = engine.get();
        // By value: a call the engine takes too late may run after this one has given up.
        engine_access::call(engine->engineMailbox(),
                            [e, writes = std::move(writes), written = std::move(written), read_at] {
                                e->write_devices(writes, written, read_at);
                            });
    }
    void writeStations(std::vector<client_station_write> writes, station_written written, quint64 read_at) override
    {
        VantriMan* e = engine.get();
        engine_access::call(engine->engineMailbox(),
                            [e, writes = std::move(writes), written = std::move(written), read_at] {
                                e->write_stations(writes, written, read_at);
                            });
    }
    quint64 commitsConfirmed() const override { return engine->commandCommits()->confirmed(); }
    // Ids the engine does not know are registered as new devices, while writeDevice ignores them.
    void applyDeviceParameters(dev_params_t devices) override
    {
        post([devices = std::move(devices)](VantriMan& e) { e.update_devices_external(devices); });
    }
    void deleteDevices(dev_list_t ids) override
    {
        post([ids = std::move(ids)](VantriMan& e) { e.delete_devices(ids); });
    }
    void writeStation(bs_model stored, station_change change, station_fields named, station_written written) override
    {
        post([stored = std::move(stored), change = std::move(change), named,
              written = std::move(written)](VantriMan& e) { e.write_station_external(stored, change, named, written); });
    }
    void deleteStations(dev_list_t ids) override
    {
        post([ids = std::move(ids)](VantriMan& e) { e.delete_stations(ids); });
    }
    void takeStoredStations(QList<bs_model> stored, dev_list_t gone) override
    {
        post([stored = std::move(stored), gone = std::move(gone)](VantriMan& e) { e.take_stored_stations(stored, gone); });
    }
    void reloadClientRelations() override
    {
        post([](VantriMan& e) { e.relations_timer_fired(); });
    }
    void applyClientRelations(dev_clients_t keys_to_devices, dev_clients_t keys_to_stations) override
    {
        post([devices = std::move(keys_to_devices), stations = std::move(keys_to_stations)](VantriMan& e) {
            e.update_devices_api_keys_external(devices, stations);
        });
    }

    tarvex::Promise<dlapp_model> checkDownlink(dlapp_model record, downlink_check check) override
    {
        // The mailbox is the engine's child: while a task can run, the engine is there.
        VantriMan* e = engine.get();
        auto on_engine = [e, record = std::move(record), check = std::move(check)] {
            return checkedDownlink(*e, record, check);
        };
        engine_access::Mailbox& mailbox = engine->engineMailbox();
        // On the engine's own thread the check runs in place and the promise comes back already
        // resolved. From another thread it is settled when the mailbox gets to the task.
        if (mailbox.onEngineThread())
            return tarvex::Promise<dlapp_model>::resolved(on_engine());
        return engine_access::call_async(mailbox, std::move(on_engine));
    }

    tarvex::Promise<quint64> claimDownlinkId(const QString& id) override
    {
        VantriMan* e = engine.get();
        return engine_access::call_async(engine->engineMailbox(), [e, id] { return e->claimDownlinkId(id); });
    }

    void releaseDownlinkId(const QString& id, quint64 token) override
    {
        post([id, token](VantriMan& e) { e.releaseDownlinkId(id, token); });
    }

    tarvex::Promise<downlink_verdict> queueDownlink(downlink_request request) override
    {
        VantriMan* e = engine.get();
        return engine_access::call_async(engine->engineMailbox(),
                                         [e, request = std::move(request)] { return e->queue_answered(request); });
    }

    tarvex::Promise<void> commitBarrier() override
    {
        // Settled by the engine once the request runs; rejected here when it never does. The
        // changes the command posted before it may have run all the same.
        struct handed_to_engine {
            tarvex::Resolver<void> committed;
            bool taken = false;
            // Runs when the last holder lets go. If the mailbox discards the task without running
            // it, taken is still false and the waiting command gets a rejection instead of a
            // promise that never settles.
            ~handed_to_engine()
            {
                if (!taken)
                    committed.reject(commit_unknown(QStringLiteral("the radio engine did not take it to storage")));
            }
        };
        // Shared by this function and the posted task. The promise is taken before the post, and
        // this function's share ends at the return, which leaves the task alone to decide the
        // outcome.
        auto request = std::make_shared<handed_to_engine>();
        tarvex::Promise<void> committed = request->committed.promise();
        post([request](VantriMan& e) {
            // Set before the resolver is passed on: from here the engine's commit bookkeeping
            // settles the promise, and the destructor must not reject it.
            request->taken = true;
            e.await_commit(request->committed);
        });
        return committed;
    }

    std::optional<QString> storageRefusal() const override { return engine->commandCommits()->refusal(); }

    // The slot is named by a string, so the compiler does not notice if stop_app is renamed. The
    // call returns before the engine has begun to stop.
    void stopServer() override { QMetaObject::invokeMethod(engine.get(), "stop_app", Qt::QueuedConnection); }

    tarvex::Promise<std::optional<QJsonObject>> protocolState(quint32 modem_id) override
    {
        // The mailbox is the engine's child: while a task can run, the engine is there.
        VantriMan* e = engine.get();
        return engine_access::call_async(engine->engineMailbox(), [e, modem_id]() -> std::optional<QJsonObject> {
            const std::shared_ptr<VantriDev> device = e->findDevice(modem_id);
            if (!device)
                return std::nullopt;
            vantri_prot_state state;
            // State is read and turned into JSON in the same task, so the caller's thread touches
            // neither the device nor its protocol object.
            device->protocol().get_state(state);
            return protStateJson(state);
        });
    }

private:
    // Runs `apply` on the engine's thread later, through its mailbox. The task holds the
    // engine by plain pointer: the mailbox is the engine's child, so a task runs only while
    // the engine exists, and holding no ownership leaves the engine's end to its owner.
    template <class F>
    void post(F apply)
    {
        VantriMan* e = engine.get();
        engine->engineMailbox().post([e, apply = std::move(apply)]() mutable { apply(*e); });
    }

    std::shared_ptr<VantriMan> engine;
};

} // namespace

std::shared_ptr<EngineApi> makeEngineApi(std::shared_ptr<VantriMan> engine)
{
    return std::make_shared<VantriManDoor>(std::move(engine));
}
