// VantriMan: the clients' writes of devices and stations, and their deletions. A write is taken
// whole or refused whole before it is answered: what the engine holds is what was answered. A
// record another program stored while the server runs is taken up from the row the command read;
// a write that comes after a command deleted its record finds it gone, and a deleted record never
// comes back through a write.
#include "bs.h"
#include "downlink_road.h"
#include "clock.h"
#include "exceptions.h"
#include "hex_id.h"
#include "logger.h"
#include "vantri_dev.h"
#include "vantri_man.h"

std::shared_ptr<VantriDev> VantriMan::takeUpDevice(const vantri_dev_model& stored, quint64 read_at)
{
    const quint32 id = stored.modem_id;
    if (std::shared_ptr<VantriDev> held = registry.device(id))
        return held;
    if (registry.deletedDevices().readBeforeItsDelete(id, read_at))
        throw no_dev_in_db(static_cast<int>(id));
    log_operator(_logger(), INFORM) << "VantriMan: device " << hexId(id)
                                    << " taken up from storage, where it was stored while the server ran";
    return registerNewDevice(stored);
}

std::shared_ptr<bs> VantriMan::takeUpStation(const bs_model& stored, quint64 read_at)
{
    const quint32 id = stored.bs_id;
    if (std::shared_ptr<bs> held = registry.station(id))
        return held;
    if (registry.deletedStations().readBeforeItsDelete(id, read_at))
        throw no_bs_in_db(static_cast<int>(id));
    log_operator(_logger(), INFORM) << "VantriMan: station " << id
                                    << " taken up from storage, where it was stored while the server ran";
    return registerStation(stored);
}

void VantriMan::write_devices(const std::vector<client_device_write>& writes, const device_written& written,
                              quint64 read_at)
{
    for (const client_device_write& w : writes)
        if (!registry.hasDevice(w.stored.modem_id)
            && registry.deletedDevices().readBeforeItsDelete(w.stored.modem_id, read_at))
            throw no_dev_in_db(static_cast<int>(w.stored.modem_id));
    for (const client_device_write& w : writes) {
        takeUpDevice(w.stored, read_at);
        write_device_external(w.stored.modem_id, w.change, written);
    }
}

void VantriMan::write_stations(const std::vector<client_station_write>& writes, const station_written& written,
                               quint64 read_at)
{
    for (const client_station_write& w : writes)
        if (!registry.hasStation(w.stored.bs_id) && registry.deletedStations().readBeforeItsDelete(w.stored.bs_id, read_at))
            throw no_bs_in_db(static_cast<int>(w.stored.bs_id));
    for (const client_station_write& w : writes) {
        takeUpStation(w.stored, read_at);
        write_station_external(w.stored, w.change, w.named, written);
    }
}

downlink_verdict VantriMan::queue_answered(const downlink_request& request)
{
    downlink_verdict verdict;
    try {
        if (request.device)
            takeUpDevice(*request.device, request.read_at);
        if (request.station)
            takeUpStation(*request.station, request.read_at);
    } catch (const no_dev_in_db& deleted) {
        verdict.result = downlink_verdict::outcome::no_device;
        verdict.id = static_cast<quint32>(deleted.id());
    } catch (const no_bs_in_db& deleted) {
        verdict.result = downlink_verdict::outcome::no_station;
        verdict.id = static_cast<quint32>(deleted.id());
    }
    if (verdict.queued())
        verdict = downlinks->queueAnswered(request.record, request.key_authorised,
                                           request.key_device ? &*request.key_device : nullptr);
    if (request.token != 0)
        releaseDownlinkId(request.claimed_id, request.token);
    return verdict;
}
