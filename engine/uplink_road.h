#pragma once
// UplinkRoad: the way of every uplink from the station codec to its device engine and the
// message batch. An uplink enters (shard, generation and new-device checks), waits in one
// queue while its device's stored parameters are asked for, and each pass over the queue
// runs it through named steps over one context; a step goes on or drops the uplink with a
// reason, and every drop is logged in one place with one wording.
//
// Invariants: uplinks of one device leave the queue in the order they came; an uplink
// whose device waits for storage stays queued until storage answers (asked again every
// kStorageAnswerWaitSecs); uplinks of a device storage does not hold (or that was deleted)
// never enter the queue and never register it again; above kQueueLimit the road reports itself full once and ready
// once it is empty again. The storage's duplicate-test answer continues an uplink at its own
// step: where an uplink stands on the road is kept in its queue entry, never in the uplink
// record, which carries only what came from outside (the packet and its delivery).
// An uplink of a delivery the broker hands over again (redelivered) may be stored already
// (a stop between the commit and its acknowledgement): storage's duplicate test decides
// before the device sees it, after every batch taken so far has been handed to storage, and
// one it holds already goes with a log line; one it does not hold is then judged by the
// device like a fresh uplink. Engine thread only.
#include <QList>
#include <QObject>
#include <QString>
#include <memory>

#include "ultr.h"

class DeviceRegistry;
class SaveBatches;
class StorageQuestions;
class VantriDev;
class VantriDeviceHost;

class UplinkRoad : public QObject {
    Q_OBJECT
public:
    static constexpr int kQueueLimit = 10000;
    static constexpr qint64 kStorageAnswerWaitSecs = 60;

    UplinkRoad(DeviceRegistry& registry, StorageQuestions& questions, SaveBatches& batches, VantriDeviceHost* host,
               QObject* parent = nullptr);

    // A decoded uplink from the station codec.
    void enter(const ultr& u);
    // Storage's duplicate test for an uplink the device could not judge itself.
    void continueAfterUniquenessAnswer(const ultr& u, bool unique);
    // Storage's answer about a device: when it does not hold it, its queued uplinks go.
    void storageAnswered(quint32 modem_id, bool known);
    // Uplinks of devices no longer registered go.
    void dropUplinksOfDeletedDevices();
    // One pass over the queue; re-entry (a step's output leading back here) is a no-op.
    void pass();

    int queueSize() const { return queue.size(); }
    // The lowest station-link delivery of an uplink still queued, 0 when none.
    quint64 lowestQueuedSequence() const;
    bool full() const { return queue_full; }

signals:
    void became_full();
    void became_ready();
    // The device could not judge the uplink (it came too late for its held copies), or the
    // broker redelivered it: storage's duplicate test decides (continueAfterUniquenessAnswer).
    void uniqueness_question(ultr u);

private:
    // Where an uplink stands: as the station codec gave it, or back from storage's duplicate
    // test with its verdict on a stale uplink, or as a redelivered uplink storage does not
    // hold yet.
    enum class Stage { Fresh, FoundUnique, FoundCopy, RedeliveredNotStored };
    // The queue's element.
    struct Entry {
        ultr u;
        Stage stage;
    };
    // What one step decided: go on to the next step, leave the uplink queued for a later
    // pass, or drop it (logged with its reason).
    enum class Step { GoOn, KeepQueued, Drop };
    struct Context {
        ultr& u;
        Stage stage;
        quint32 modem_id;
        std::shared_ptr<VantriDev> device;
    };

    // The entry checks (shard, generation, known device), then the queue and a pass.
    void admit(const Entry& e);
    void registerAndAskStorage(quint32 modem_id);
    // Storage does not hold the device (or it was deleted): its uplinks go at the entry.
    void dropOfUnknownDevice(const ultr& u);
    Step runSteps(Context& c);
    // The steps, in road order.
    Step deviceStillRegistered(Context& c);
    Step storageHasAnswered(Context& c);
    Step checkAndDecipher(Context& c);
    Step stationMayCarry(Context& c);
    Step stampStationTimeZone(Context& c);
    // The end of the road: the device judges a fresh uplink, or takes storage's verdict.
    void handOver(Entry& e, VantriDev& device);
    void judgeByDevice(ultr& u, VantriDev& device);
    void acceptUniquenessAnswer(ultr& u, VantriDev& device, bool unique);
    void askWhetherRedeliveredIsStored(const ultr& u);
    void askWhetherStaleIsStored(const ultr& u);
    Step drop(Context& c, const QString& reason);
    void logDrop(const ultr& u, const QString& reason) const;

    // A device whose question went unanswered too long is asked again; its uplinks stay queued.
    void askAgainWhenUnanswered(VantriDev& d);
    int dropQueuedUplinksOf(quint32 modem_id, const QString& reason);

    DeviceRegistry& registry;
    StorageQuestions& questions;
    SaveBatches& batches;
    VantriDeviceHost* host;
    QList<Entry> queue;
    bool queue_full = false;
    bool in_pass = false;
};
