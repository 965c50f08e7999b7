#pragma once
// A fake door into the engine for command tests that need only the engine's answers: the
// test sets what the engine holds and reads what the command asked of it. Answers come at
// once, on the caller's thread.
#include <QJsonObject>
#include <QMap>
#include <QPair>
#include <QStringList>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "engine_api.h"
#include "engine_access.h"

namespace testcmd {

class FakeEngineApi final : public EngineApi {
public:
    quint64 last_token = 0;
    // What the engine holds.
    QPair<quint32, quint32> active{0, 0};
    bool locked = false;
    QMap<quint32, QJsonObject> protocol_states;  // by modem id
    dev_params_t devices;
    bs_params_t stations;
    bool unavailable = false;                    // the engine takes no request
    // Storage refuses writes, saying `fault` (none: it takes them); read on any thread.
    void refuseWrites(std::optional<QString> fault)
    {
        std::lock_guard<std::mutex> lock(refusal_mutex);
        refusal = std::move(fault);
    }

    // What the commands asked.
    int stops = 0;
    std::atomic<int> barriers{0};  // commits the commands waited for (asked on any thread)
    // How a commit barrier settles (called on the thread that asks); none: at once.
    std::function<tarvex::Promise<void>()> on_barrier;
    QList<quint32> protocol_asks;
    QList<quint32> cleared;  // devices whose station data the commands cleared
    QList<dev_params_t> device_parameters;  // each call's records
    QList<QPair<dev_clients_t, dev_clients_t>> client_relations;
    QList<bs_model> station_parameters;  // each station written
    QList<station_fields> station_fields_named; // the fields each station write named
    QList<bs_model> stations_taken;      // as another instance stored them
    dev_list_t stations_gone;
    int relation_reloads = 0;
    QList<vantri_dev_model> device_updates;
    QList<dev_list_t> device_deletions;
    QList<dev_list_t> station_deletions;
    QMap<QString, quint64> claimed;           // ids held, by their tokens
    QList<dlapp_model> queued;                // with key_authorised in `authorised`
    QList<bool> authorised;

    QPair<quint32, quint32> activeDeviceCounts() const override { return active; }
    bool timeSyncLocked() const override { return locked; }
    void setTimeSyncLocked(bool l) override { locked = l; }
    void stopServer() override { ++stops; }
    std::optional<QString> storageRefusal() const override
    {
        std::lock_guard<std::mutex> lock(refusal_mutex);
        return refusal;
    }
    tarvex::Promise<void> commitBarrier() override
    {
        ++barriers;
        return on_barrier ? on_barrier() : tarvex::Promise<void>::resolved();
    }
    QStringList administrator_keys;
    bool isAdministratorKey(const QString& key) const override { return administrator_keys.contains(key); }
    QList<int> deviceIdsFor(const QList<int>& ids, const QString&, const QString&, const QString&) override
    {
        QList<int> out;
        for (quint32 id : devices.keys())
            if (ids.isEmpty() || ids.contains(int(id)))
                out << int(id);
        return out;
    }
    quint32 deviceCount() override { return quint32(devices.size()); }
    quint32 stationCount() override { return quint32(stations.size()); }
    dev_params_t deviceCopies(const QList<quint32>& ids) override
    {
        dev_params_t out;
        for (quint32 id : ids)
            if (devices.contains(id))
                out.insert(id, devices.value(id));
        return out;
    }
    bs_params_t stationCopies() override { return stations; }
    void copyAllForPublishing(bool with_stations,
                              std::function<void(const dev_params_t&, const bs_params_t&)> deliver) override
    {
        deliver(devices, with_stations ? stations : bs_params_t());
    }
    std::vector<report_device> reportViews(const QList<quint32>& ids, std::chrono::milliseconds, int) override
    {
        std::vector<report_device> out;
        for (quint32 id : ids)
            if (devices.contains(id))
                out.push_back(report_view(devices.value(id)));
        return out;
    }
    void applyDeviceParameters(dev_params_t d) override { device_parameters << d; }
    void applyClientRelations(dev_clients_t to_devices, dev_clients_t to_stations) override
    {
        client_relations << qMakePair(to_devices, to_stations);
    }
    // A write changes the model the fake holds (or, when it holds none, the stored one or a
    // fresh one), records it as written, with the fields it named, and hands it to `written`.
    void writeStation(bs_model stored, station_change change, station_fields named, station_written written) override
    {
        bs_model station = stations.value(stored.bs_id, stored);
        change(station);
        station_parameters << station;
        station_fields_named << named;
        if (written)
            written(station);
    }
    void writeDevice(quint32 modem_id, device_change change, device_written written) override
    {
        vantri_dev_model device = devices.value(modem_id);
        device.modem_id = modem_id;
        change(device);
        device_updates << device;
        if (written)
            written(device);
    }
    void writeDevices(std::vector<client_device_write> writes, device_written written, quint64) override
    {
        for (client_device_write& w : writes) {
            if (!devices.contains(w.stored.modem_id))
                devices.insert(w.stored.modem_id, w.stored);
            writeDevice(w.stored.modem_id, std::move(w.change), written);
        }
    }
    void writeStations(std::vector<client_station_write> writes, station_written written, quint64) override
    {
        for (client_station_write& w : writes)
            writeStation(std::move(w.stored), std::move(w.change), w.named, written);
    }
    quint64 commitsConfirmed() const override { return 0; }
    void deleteDevices(dev_list_t ids) override { device_deletions << ids; }
    void deleteStations(dev_list_t ids) override { station_deletions << ids; }
    void takeStoredStations(QList<bs_model> stored, dev_list_t gone) override
    {
        stations_taken << stored;
        stations_gone << gone;
    }
    void reloadClientRelations() override { ++relation_reloads; }
    tarvex::Promise<dlapp_model> checkDownlink(dlapp_model record, downlink_check) override
    {
        return tarvex::Promise<dlapp_model>::resolved(record);
    }
    tarvex::Promise<quint64> claimDownlinkId(const QString& id) override
    {
        if (claimed.contains(id))
            return tarvex::Promise<quint64>::resolved(0);
        claimed.insert(id, ++last_token);
        return tarvex::Promise<quint64>::resolved(last_token);
    }
    void releaseDownlinkId(const QString& id, quint64 token) override
    {
        if (claimed.value(id) == token)
            claimed.remove(id);
    }
    // What the engine answers a queued downlink (queued unless set).
    downlink_verdict verdict;
    tarvex::Promise<downlink_verdict> queueDownlink(downlink_request request) override
    {
        if (verdict.queued()) {
            queued << request.record;
            authorised << request.key_authorised;
        }
        if (request.token != 0)
            releaseDownlinkId(request.claimed_id, request.token);
        return tarvex::Promise<downlink_verdict>::resolved(verdict);
    }
    QList<quint32> clearStationData(const QList<quint32>& ids) override
    {
        QList<quint32> held;
        for (quint32 id : ids)
            if (devices.contains(id))
                held << id;
        cleared << held;
        return held;
    }
    tarvex::Promise<std::optional<QJsonObject>> protocolState(quint32 modem_id) override
    {
        protocol_asks << modem_id;
        if (unavailable)
            return tarvex::Promise<std::optional<QJsonObject>>::rejected(engine_unavailable());
        const auto it = protocol_states.constFind(modem_id);
        return tarvex::Promise<std::optional<QJsonObject>>::resolved(
            it == protocol_states.constEnd() ? std::nullopt : std::optional<QJsonObject>(*it));
    }

private:
    mutable std::mutex refusal_mutex;
    std::optional<QString> refusal; // under refusal_mutex
};

} // namespace testcmd
