#pragma once
// EngineApi: the door through which the commands and the APIs reach the radio engine. Each
// operation answers with a value or a promise and does its engine work on the engine's
// thread behind the door; what comes back is a copy, never a live engine object, so callers
// on any thread hold nothing the engine may change under them.
//
// The engine's own face for the other subsystems (its signals and slots) stays on
// VantriMan; this door is for callers that only need answers. Tests of the commands run
// against a fake door of their own.
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "bs_model.h"
#include "dlapp_model.h"
#include "downlink_entry.h"
#include "exceptions.h"
#include "operator_writes.h"
#include "promise.h"
#include "report_device.h"
#include "signal_payloads.h"

// What the engine confirms before a client's "dl" downlink is queued.
struct downlink_check {
    quint32 modem_id = 0;
    QString api_keys;     // empty on the secondary connection
    bool secondary = false;
    bool has_protocol = false;
    QString protocol;
    // The device as the command read it from storage while `read_at` commands' commits were
    // confirmed, when the engine did not hold it: taken up unless a command deleted it since.
    std::optional<vantri_dev_model> stored;
    quint64 read_at = 0;
};

// The engine does not hold the device a "dl" names: its command may read it from storage and
// ask again with it (downlink_check::stored). Answered as not stored when it goes no further.
class device_not_held : public not_stored {
public:
    explicit device_not_held(const QString& text) : not_stored(text) {}
    void raise() const override { throw *this; }
    device_not_held* clone() const override { return new device_not_held(*this); }
};

class EngineApi {
public:
    virtual ~EngineApi() = default;

    // --- counts and switches (values the engine keeps for any thread) ---
    // Devices heard within the last hour and within the last day.
    virtual QPair<quint32, quint32> activeDeviceCounts() const = 0;
    // The time-synchronisation lock. A change is taken by the engine, which hands it to storage,
    // before the call returns (engine_unavailable when the engine does not take it).
    virtual bool timeSyncLocked() const = 0;
    virtual void setTimeSyncLocked(bool locked) = 0;
    // Whether the key is an administrator's, by the engine's list of them.
    virtual bool isAdministratorKey(const QString& api_key) const = 0;

    // --- reads as copies, each one request on the engine's thread (the caller waits for it,
    //     within the engine's hand-over limit; engine_unavailable otherwise) ---
    virtual quint32 deviceCount() = 0;
    virtual quint32 stationCount() = 0;
    // The models of those devices the engine holds, by modem id.
    virtual dev_params_t deviceCopies(const QList<quint32>& modem_ids) = 0;
    // The ids of the devices the engine holds that `api_key` reaches, narrowed to `ids` (when
    // any), the protocol and the hardware type (when given).
    virtual QList<int> deviceIdsFor(const QList<int>& ids, const QString& api_key, const QString& protocol,
                                    const QString& hw_type) = 0;
    // The models of every station the engine holds, by station id.
    virtual bs_params_t stationCopies() = 0;
    // Hands `deliver` copies of every device (and of every station, when asked; else none)
    // on the engine's thread, taken for this call alone. Returns at once.
    virtual void copyAllForPublishing(bool with_stations,
                                      std::function<void(const dev_params_t&, const bs_params_t&)> deliver) = 0;
    // The station report's view of each listed device the engine holds, in list order, copied
    // `per_request` devices at a time, each slice one request, so that uplinks and other
    // requests run between them; engine_unavailable when a slice is not taken within `wait`.
    virtual std::vector<report_device> reportViews(const QList<quint32>& modem_ids, std::chrono::milliseconds wait,
                                                   int per_request) = 0;

    // --- downlinks ---
    // A "dl" request's device checks (held by the engine, or taken up from `check.stored`; one
    // of the caller's keys an administrator's or the device's, not OFF for the secondary
    // connection) and its protocol byte: the record as it will be queued, posted now. Refusals
    // carry the command's texts: device_not_held for a device the engine does not hold, without
    // `check.stored`. Called on the engine's own thread the checks run at once and a refusal is
    // thrown from this call, before any promise exists.
    virtual tarvex::Promise<dlapp_model> checkDownlink(dlapp_model record, downlink_check check) = 0;
    // The id of a client's new downlink, held for its request until the request has been
    // queued: a token for the claimant, 0 when the engine holds the id already.
    virtual tarvex::Promise<quint64> claimDownlinkId(const QString& id) = 0;
    // Gives a claim back (posted); a claim given back already is not touched again.
    virtual void releaseDownlinkId(const QString& id, quint64 token) = 0;
    // A client's downlink (downlink_entry.h): the engine takes up the records it names that it
    // does not hold, runs the request's checks and queues it, then gives back the claim of its
    // id. Settles with the verdict once the engine has judged it; a refused request leaves no
    // trace.
    virtual tarvex::Promise<downlink_verdict> queueDownlink(downlink_request request) = 0;
    // The commands' commits storage has confirmed so far: a command takes this mark before it
    // reads the records it hands the engine, so that the engine tells a record stored since a
    // delete (another program's) from the one a command deleted.
    virtual quint64 commitsConfirmed() const = 0;

    // --- requests run on the engine's thread ---
    // Writes and deletions, taken over later on the engine's thread through its mailbox; they
    // travel by value, the call returns at once and nobody waits for them.
    // A client's write of some fields of one device (operator_writes.h): `change` sets the
    // fields it names on the device as the engine holds it when the write's turn comes (its
    // keys and live state kept), the device is saved, and `written` (when given) hears it as it
    // now stands. A device the engine does not hold is left alone.
    virtual void writeDevice(quint32 modem_id, device_change change, device_written written) = 0;
    // A client's write of devices (stations), as a whole, taken by the engine before the call
    // returns: the records as the command read them from storage once `read_at` was
    // commitsConfirmed(), and the changes (applied as writeDevice and writeStation apply one).
    // A record the engine does not hold is taken up from the stored one; when a command deleted
    // one after that read, the whole write is refused, no_dev_in_db (no_bs_in_db) naming the
    // first, and nothing changes. engine_unavailable when the engine does not take it.
    virtual void writeDevices(std::vector<client_device_write> writes, device_written written, quint64 read_at) = 0;
    virtual void writeStations(std::vector<client_station_write> writes, station_written written, quint64 read_at) = 0;
    // Another server's devices, taken over as a whole.
    virtual void applyDeviceParameters(dev_params_t devices) = 0;
    // The engine drops the devices it holds and has storage delete every listed id.
    virtual void deleteDevices(dev_list_t modem_ids) = 0;
    // A write of some of a station's user-settable fields, likewise: the station object made
    // from `stored` when the engine has none; the fields `named` (those `change` sets) are
    // stored, and only they, with the next batch.
    virtual void writeStation(bs_model stored, station_change change, station_fields named,
                              station_written written) = 0;
    // The engine drops the stations it holds and has storage delete every listed id.
    virtual void deleteStations(dev_list_t station_ids) = 0;
    // Per API key the client's role and its devices and stations: the engine's key lists and
    // administrators change at once and storage is handed the write (each listed client
    // replaced); the engine's re-read of storage after its timer only repairs what others changed.
    virtual void applyClientRelations(dev_clients_t keys_to_devices, dev_clients_t keys_to_stations) = 0;
    // What another instance wrote to the file, taken as the file holds it and stored again by
    // nobody: the stations `stored` (the fields clients set of those the engine holds; the others
    // held from now on) and those gone from it (dropped); the client relations and the
    // administrators' keys, read again.
    virtual void takeStoredStations(QList<bs_model> stored, dev_list_t gone) = 0;
    virtual void reloadClientRelations() = 0;
    // Marks the station data of those devices the engine holds to be cleared; their ids.
    virtual QList<quint32> clearStationData(const QList<quint32>& modem_ids) = 0;
    // Settles once storage has committed every change handed to the engine before this call
    // (through this door or its mailbox, from any thread), whatever else that commit carries:
    // the engine flushes its batches at once, or, while a commit is out, with the next one
    // (group commit). Rejected with commit_unknown (commit_unknown.h), naming storage's fault,
    // when storage refuses writes before it confirms them, or when the engine does not take the
    // request: the changes may be stored or not. Returns at once.
    virtual tarvex::Promise<void> commitBarrier() = 0;
    // What storage said as it began refusing writes, while it refuses them: a write is then
    // refused before anything of it is done (commit_refused.h). Any thread, at once.
    virtual std::optional<QString> storageRefusal() const { return std::nullopt; }
    // Stops the server in order: the engine's last batches leave first. Returns at once.
    virtual void stopServer() = 0;
    // One device's protocol-engine snapshot as JSON (prot_state_json.h), made on the engine's
    // thread inside one request; none when the engine does not hold the device. Rejected with
    // engine_unavailable when the engine does not take the request.
    virtual tarvex::Promise<std::optional<QJsonObject>> protocolState(quint32 modem_id) = 0;
};
