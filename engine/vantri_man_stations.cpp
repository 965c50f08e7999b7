// VantriMan: station heartbeats and operator writes, station deletion, and the station
// questions (online, downlinks, frequency plan, access) the engine and the APIs ask.
#include "bs.h"
#include "clock.h"
#include "hex_id.h"
#include "logger.h"
#include "vantri_dev.h"
#include "vantri_man.h"

std::shared_ptr<bs> VantriMan::registerStation(const bs_model& m)
{
    // A station that goes offline on its own reports it to the station-status batch.
    std::shared_ptr<bs> s = registry.addStation(m, [this](const bs_model& status) { queue_bs_status(status); });
    giveKeys(*s);
    return s;
}

void VantriMan::handle_bs(bs_model hb)
{
    auto s = registry.station(hb.bs_id);
    if (!s)
        s = registerStation(hb);
    else
        s->get_mutable_model() = station_heartbeats.merge(s->get_model(), hb);
    // Only a heartbeat with a time, at most 60 s old (or from the future), shows the station alive.
    if (hb.last_hb_time.isValid() && hb.last_hb_time.secsTo(tarvex::Clock::nowUtc()) <= kHeartbeatMaxAgeSecs)
        s->set_online();
    queue_bs_status(s->get_model());
    // Only the first instance answers a station's heartbeat.
    if (registry.shard().first())
        emit hb_out(hb.bs_id);
}

void VantriMan::update_bs_external(bs_model m)
{
    write_station_external(m, [&m](bs_model& s) { s = m; }, station_field::all, nullptr);
}

void VantriMan::write_station_external(const bs_model& stored, const station_change& change, station_fields named,
                                       const station_written& written)
{
    log_operator(_logger(), DEBUG) << "VantriMan: External bs update ID: " << stored.bs_id;
    auto s = registry.station(stored.bs_id);
    if (!s)
        s = registerStation(stored);
    bs_model m = s->get_model();
    change(m);
    StationHeartbeats::applyOperatorWrite(s->get_mutable_model(), m);
    // The fields written alone: the rest of the row is what the heartbeats report, which
    // another instance may have stored since this one's copy was made.
    batches.queueStationWrite(s->get_model(), named);
    if (written)
        written(s->get_model());
}

void VantriMan::take_stored_stations(const QList<bs_model>& stored, const dev_list_t& gone)
{
    for (const bs_model& m : stored) {
        if (auto s = registry.station(m.bs_id))
            StationHeartbeats::applyOperatorWrite(s->get_mutable_model(), m);
        else
            registerStation(m);
    }
    for (quint32 id : gone)
        if (registry.removeStation(id))
            batches.dropStationStatuses(id);
    log_operator(_logger(), DEBUG) << QString("VantriMan: %1 stations taken and %2 dropped as another instance stored them")
                                          .arg(stored.size())
                                          .arg(gone.size());
}

void VantriMan::delete_stations(dev_list_t ids)
{
    log_operator(_logger(), DEBUG) << QString("VantriMan: external stations delete for %1 stations").arg(ids.size());
    const quint64 commit = command_commits->upcoming();
    for (quint32 id : ids) {
        registry.deletedStations().deleted(id, commit);
        if (!registry.removeStation(id))
            continue;
        batches.dropStationStatuses(id);
        log_operator(_vantrilogger(), INFORM) << protocolLogId(id)
                                              << "\033[1;35m Station deleted:\033[0m";
    }
    emit db_delete_stations(ids);
}

bool VantriMan::isBSOnline(quint32 bs_id) const
{
    auto s = registry.station(bs_id);
    return s && s->is_online();
}

int VantriMan::isBSHasDL(quint32 bs_id, quint32 frequency) const
{
    auto s = registry.station(bs_id);
    return s ? s->dl_availability(frequency) : 1;
}

quint16 VantriMan::get_preferred_freq_plan(quint32 bs_id, const VantriDev& device) const
{
    auto s = registry.station(bs_id);
    return s ? s->get_preferred_freq_plan(device) : bs::kNoChange;
}

bool VantriMan::isBSAlowedForUL(quint32 bs_id, quint32 modem_id) const
{
    auto s = registry.station(bs_id);
    auto d = registry.device(modem_id);
    return s && s->lets_uplinks_of(d ? &d->model() : nullptr);
}

bool VantriMan::isBSAlowedForDL(quint32 bs_id, quint32 modem_id) const
{
    auto s = registry.station(bs_id);
    auto d = registry.device(modem_id);
    return s && s->lets_downlinks_of(d ? &d->model() : nullptr);
}
