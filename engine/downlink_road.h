#pragma once
// DownlinkRoad: the way of a downlink request from a client to its device engine, and of
// each radio packet the device completes back out to its station. A request runs through
// named steps over one context (known device and station, room in the device's queue,
// placeholders: TIME is reserved in place, KEY is filled with the key device's key for
// authorised requests only and only for the device); a step goes on, holds the request for
// storage's answer about its key device, or ends it with one logged reason. A request whose
// command answers it (queueAnswered) ends with a verdict its command answers, nothing reported
// or stored; any other is dropped when its device or station is unknown and refused with a
// fault status otherwise. A request that passes is queued in its device; every status change
// goes to the clients and the status batch; every packet is stored as a copy and handed to the
// station codec.
//
// The ids of new downlinks are claimed here (DownlinkIds): a request waiting for its key
// device's answer, and every downlink whose status storage has not committed yet, hold
// their id as well.
//
// Invariants: a refused request gets one fault status with the reason in the log; no
// stored copy and no log line carries another device's key; a device with a key never
// sends a packet in the clear; a KEY request whose key device is not known yet waits for
// storage's answer (StorageQuestions) and is queued once, when the key is there.
// Engine thread only.
#include <QList>
#include <QObject>
#include <memory>

#include "dlapp_model.h"
#include "dltr.h"
#include "downlink_ids.h"
#include "downlink_entry.h"
#include "vantri_dev_model.h"

class DeviceRegistry;
class SaveBatches;
class StorageQuestions;
class VantriDev;
class VantriDeviceHost;

class DownlinkRoad : public QObject {
    Q_OBJECT
public:
    DownlinkRoad(DeviceRegistry& registry, StorageQuestions& questions, SaveBatches& batches, VantriDeviceHost* host,
                 QObject* parent = nullptr);

    // A request no command answers (the caller integration, one that waited for its key
    // device); `key_authorised`: the caller checked its access to a KEY device.
    void queueChecked(const dlapp_model& request, bool key_authorised);
    // A client's request its command answers with the verdict: every refusal is said there and
    // nothing else. `key_source`: a KEY placeholder's device as the command read it from storage,
    // whose key fills the placeholder when the engine holds no key device ready, so the request
    // is queued before the answer.
    downlink_verdict queueAnswered(const dlapp_model& request, bool key_authorised,
                                   const vantri_dev_model* key_source);
    // Storage answered about the key device of a waiting KEY request (`was_waiting`: the
    // request was still waiting for it).
    void continueAfterKeyAnswer(const dlapp_model& request, bool was_waiting, bool key_device_known);
    // KEY requests that storage never answered for are refused.
    void refuseOverdueKeyRequests();
    void refuse(const dlapp_model& r, const vantri_dev_model& dev, const char* reason);

    // A token for the request that takes the id of a new downlink, 0 when the id is held.
    quint64 claimId(const QString& id);
    void releaseId(const QString& id, quint64 token) { ids.release(id, token); }
    // The status batch left for storage: the number storage confirms it by (0: no need).
    quint64 statusBatchFlushed() { return ids.batchFlushed(); }
    void statusesStoredUpTo(quint64 batch) { ids.storedUpTo(batch); }
    const DownlinkIds& heldIds() const { return ids; }

    // One request's status to the clients and to the status batch.
    void reportStatus(const dlapp_model& dl, const vantri_dev_model& dev);
    // One radio packet a device completed: stored as a copy and handed to its station.
    void handOverToStation(dltr& d);

    // Downlinks stored before a restart, held by their devices until the engine runs.
    void rememberStoredDownlinkOf(quint32 modem_id) { modems_with_stored_dls.append(modem_id); }
    void sendStoredDownlinks();
    const QList<quint32>& modemsWithStoredDls() const { return modems_with_stored_dls; }

signals:
    void status_changed(dlapp_model dl, vantri_dev_model dev);
    void packet_out(dltr& dl);

private:
    // What one step decided: go on to the next step, hold the request for storage's answer
    // about its key device, or end it (dropped or refused; logged by the step's helper).
    enum class Step { GoOn, WaitForKeyDevice, End };
    struct Request {
        dlapp_model copy;          // what statuses and storage see: TIME reserved, never a key
        bool key_authorised;
        bool answered = false;     // its command answers the verdict
        const vantri_dev_model* key_source = nullptr;
        std::shared_ptr<VantriDev> device;
        std::shared_ptr<VantriDev> key_device;
        const vantri_dev_model* key_model = nullptr; // whose key fills a KEY placeholder
        QByteArray filled;         // the payload with another device's key: only the device gets it
        downlink_verdict verdict;
    };

    Step runSteps(Request& r);
    // The steps, in road order.
    Step deviceKnown(Request& r);
    Step stationKnown(Request& r);
    Step queueHasRoom(Request& r);
    Step placeholderInsidePayload(Request& r);
    Step reserveTime(Request& r);
    Step keyRequestAuthorised(Request& r);
    Step keyDeviceNamed(Request& r);
    Step keyDeviceStored(Request& r);
    Step keyDeviceAnswered(Request& r);
    Step fillKey(Request& r);
    // The end of the road: the request's first status, then its device's queue.
    void queueInDevice(Request& r);
    Step dropForUnknown(Request& r, downlink_verdict::outcome what, quint32 id);
    Step refuseStep(Request& r, const char* reason,
                    downlink_verdict::outcome outcome = downlink_verdict::outcome::refused);

    DeviceRegistry& registry;
    StorageQuestions& questions;
    SaveBatches& batches;
    VantriDeviceHost* host;
    QList<quint32> modems_with_stored_dls;
    DownlinkIds ids;
};
