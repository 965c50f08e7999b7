// VantriMan: downlink entry with its placeholders, the hand-off of radio-ready packets to
// the stations, station heartbeats and settings, and the four save batches.
#include <cmath>

#include "bs.h"
#include "clock.h"
#include "engine_access.h"
#include "hex_id.h"
#include "logger.h"
#include "vantri_dev.h"
#include "vantri_man.h"

namespace {

// The decimal byte offset before the first comma of a placeholder text (0 when no number).
int placeholderOffset(const QString& text)
{
    const QByteArray local = text.toLocal8Bit();
    // Without a comma the whole text is tried as a number. "12,TIME" gives 12 and "TIME" gives 0,
    // which puts the bytes at the front. A negative number such as "-1,TIME" is returned as it is,
    // so callers must check the range.
    const int comma = local.indexOf(',');
    bool ok = false;
    const int n = (comma < 0 ? local : local.left(comma)).trimmed().toInt(&ok);
    return ok ? n : 0;
}

} // namespace

// ---------------------------------------------------------------- downlink entry

void VantriMan::queue_dlapp(dlapp_model request)
{
    engine_access::call(*mailbox, [this, request] { queueDlappChecked(request, false); });
}

// The true passed on here is what lets a KEY placeholder through, so the caller must have settled
// the right to the other device's key beforehand.
void VantriMan::queue_dlapp_authorised(dlapp_model request)
{
    engine_access::call(*mailbox, [this, request] { queueDlappChecked(request, true); });
}

// The refusal takes the same road as any other status, through queue_dl_status, and works on a
// copy so the caller's request keeps its own status. It needs the target's model, which is why
// requests for an unknown modem are only logged.
void VantriMan::refuseDownlink(const dlapp_model& r, const vantri_dev_model& dev, const char* reason)
{
    dlapp_model refused = r;
    refused.status = dlapp_model::dl_fault;
    log_operator(_logger(), ERROR) << "Downlink refused for modem " << hexId(r.modem_id) << ", dl_id = " << r.tag_id
                                   << ": " << reason;
    queue_dl_status(refused, dev);
}

void VantriMan::replace_placeholders(dlapp_model& r)
{
    // The public form: TIME only. KEY needs the authorised road (queue_dlapp_authorised).
    if (r.placeholder.isEmpty() || !r.placeholder.contains("TIME"))
        return;
    const int offset = placeholderOffset(r.placeholder);
    // An offset equal to the payload size is allowed and appends. A bad offset leaves the payload
    // untouched here, while queueDlappChecked refuses the request.
    if (offset < 0 || offset > r.payload.size())
        return;
    // The bytes are inserted, not overwritten: a 10-byte payload with offset 3 becomes 14 bytes,
    // with zeros at positions 3 to 6.
    r.payload.insert(offset, QByteArray(4, '\0'));
}

void VantriMan::queueDlappChecked(dlapp_model request, bool key_authorised)
{
    // Edits go to the copy. The request stays as it came, because a KEY request that has to wait
    // for storage is kept in that form and starts again from it.
    dlapp_model copy = request;
    auto d = devices.value(copy.modem_id);
    if (!d) {
        log_operator(_logger(), ERROR) << "Send dl to unknown modem ID: " << copy.modem_id;
        return;
    }
    // Station 0 passes, as it names no station; any other id must be known.
    if (copy.station_id != 0 && !stations.contains(copy.station_id)) {
        log_operator(_logger(), ERROR) << "Send dl to unknown station ID: " << copy.station_id;
        return;
    }

    QByteArray filled;  // the payload with another device's key: only the device gets it
    const QString& text = copy.placeholder;
    if (!text.isEmpty() && (text.contains("TIME") || text.contains("KEY"))) {
        const int offset = placeholderOffset(text);
        if (offset < 0 || offset > copy.payload.size())
            return refuseDownlink(copy, d->model(), "placeholder offset outside the payload");
        // TIME is tested first, so a text containing both words is handled as TIME and its KEY
        // part is ignored.
        if (text.contains("TIME")) {
            copy.payload.insert(offset, QByteArray(4, '\0'));
        } else {
            if (!key_authorised)
                return refuseDownlink(copy, d->model(), "KEY placeholder without an authorised request");
            bool ok = false;
            // The id is the decimal number after the first Y: "4,KEY1234" inserts the key of modem
            // 1234 at offset 4.
            const quint32 keyModem = text.mid(text.indexOf('Y') + 1).trimmed().toUInt(&ok);
            if (!ok)
                return refuseDownlink(copy, d->model(), "KEY placeholder without a modem id");
            auto keyDev = devices.value(keyModem);
            // The key cannot be judged until storage has answered. An unknown key device is first
            // registered with nothing but its id, then the request is parked in
            // key_requests_waiting and storage is asked.
            if (!keyDev || keyDev->waitingForStorage()) {
                if (!keyDev) {
                    vantri_dev_model m;
                    m.modem_id = keyModem;
                    keyDev = registerNewDevice(m);
                }
                log_operator(_logger(), DEBUG) << "Emit get modem data in DB for KEY send :" << hexId(keyModem);
                KeyWait wait;
                wait.key_modem = keyModem;
                wait.request = request;
                wait.asked_ms = tarvex::Clock::nowMs();
                key_requests_waiting.append(wait);
                askStorageFor(*keyDev, keyModem, request);
                return;  // queued once, when the key is there
            }
            if (keyDev->storage().notInStorage() || keyDev->model().no_key)
                return refuseDownlink(copy, d->model(), "key device has no key");
            const auto& key = keyDev->model().key;
            // The key goes into filled only. copy keeps the payload without it, and copy is what
            // the status signal and the status batch receive.
            filled = copy.payload;
            filled.insert(offset, QByteArray(reinterpret_cast<const char*>(key.data()), int(key.size())));
        }
    }

    queue_dl_status(copy, d->model());
    log_operator(_vantrilogger(), INFORM) << protocolLogId(copy.modem_id)
                                          << QString("\033[0;34m DL queued, dl_id = %1\033[0m").arg(copy.tag_id);
    // filled is set on the KEY road alone, so an empty one means there is nothing secret in the
    // packet.
    if (filled.isEmpty())
        d->queue_dlapp(copy, false);
    else
        d->queue_dlapp_secret(copy, filled);
}

// Handles key requests that storage has left unanswered too long: it asks again and restarts the
// clock, or refuses once questions has reached 2. The index moves on only when an entry stays,
// because takeAt shifts the next one into its place.
void VantriMan::checkWaitingKeyRequests()
{
    const qint64 now = tarvex::Clock::nowMs();
    for (int i = 0; i < key_requests_waiting.size();) {
        KeyWait& w = key_requests_waiting[i];
        if (now - w.asked_ms <= kStorageAnswerWaitSecs * 1000) {
            ++i;
            continue;
        }
        if (w.questions >= 2) {
            // w refers into the list and is dead after takeAt, so the refusal works from the copy.
            // If the target device has gone too, the request is dropped without a status.
            const KeyWait gone = key_requests_waiting.takeAt(i);
            if (auto target = devices.value(gone.request.modem_id))
                refuseDownlink(gone.request, target->model(), "no storage answer for the key device");
            continue;
        }
        log_operator(_logger(), ERROR) << "Storage did not answer for KEY device " << hexId(w.key_modem)
                                       << " within 60 s, asking again";
        ++w.questions;
        w.asked_ms = now;
        emit db_update_all_device_params(w.key_modem, w.request);
        ++i;
    }
}

void VantriMan::send_all_dls()
{
    for (quint32 id : modems_with_stored_dls)
        if (auto d = devices.value(id))
            d->send_next();
}

// Last stop before a station. A packet that cannot go is saved with type 20 and not emitted; one
// that goes is saved with type 10 and then leaves through dltr_out. p is d's own model, so changes
// to p are part of what is sent.
void VantriMan::dltr_in(dltr& d)
{
    ultr_model& p = d.get_mutable_model();
    const QDateTime now = tarvex::Clock::nowUtc();
    p.time_saved = now;
    p.time_detected = now;
    auto dev = devices.value(p.modem_id);
    const bool secret = dev && dev->lastPacketCarriesSecret();
    auto saveCopy = [&](EntryType type) {
        p.type = type;
        ultr copy(p);
        if (secret) {
            // The stored copy never carries another device's key.
            copy.get_mutable_model().payload.fill('\0');
            copy.get_mutable_model().comment = QString("payload withheld: %1").arg(d.placeholder);
        }
        queue_ultr_for_save(copy);
    };
    if (p.station_id == 0) {
        saveCopy(EntryType(20));
        return;
    }
    // Only versions above 1 need the device, for encode_dl. Lower versions continue even when it
    // is gone.
    if (d.vantri_ver > 1 && !dev) {
        // A device deleted meanwhile cannot encipher: never send its packet in the clear.
        log_operator(_logger(), ERROR) << "Downlink of deleted modem " << hexId(p.modem_id) << " not sent";
        saveCopy(EntryType(20));
        return;
    }
    auto station = stations.value(p.station_id);
    if (!station) {
        log_operator(_logger(), ERROR) << "Downlink of modem " << hexId(p.modem_id) << " for deleted station "
                                       << p.station_id << " not sent";
        saveCopy(EntryType(20));
        return;
    }
    const int phy = static_cast<int>(d.phy);
    // The range test comes first, so phy_bitrate is not called with a value outside 0 to 33. Above
    // a bitrate of 500, priorities 0 and 1 are raised to 2; higher ones stay.
    if (phy >= 0 && phy <= 33 && phy_bitrate(d.phy) > 500 && d.priority <= 1)
        d.priority = 2;
    const quint32 id = p.station_id;
    // Caps the power for stations with ax_build above 1 and an id in 8000-8999 or from 9600 up:
    // station 8500 asking for 27 gets 23, station 9000 keeps 27.
    if (station->get_model().ax_build > 1 && d.power > 23.0f && ((id >= 8000 && id <= 8999) || id >= 9600))
        d.power = 23.0f;
    // Must come before encode_dl, so that the stored copy holds the payload as it was before
    // enciphering.
    saveCopy(EntryType(10));
    if (d.vantri_ver > 1 && dev) {
        if (dev->encode_dl(d))
            dev->emit_save_all_params();
    }
    // Set after the save: only the outgoing packet takes the station's mark, the stored copy keeps
    // the one it arrived with.
    p.binary_mark = station->get_model().binary_mark;
    emit dltr_out(d);
}

void VantriMan::queue_dl_status(const dlapp_model& dl, const vantri_dev_model& dev)
{
    emit rabbit_update_dl_statuses(dl, dev);
    batches.queueDlStatus(dl, dev);
}

// ---------------------------------------------------------------- stations

void VantriMan::handle_bs(bs_model hb)
{
    auto s = stations.value(hb.bs_id);
    if (!s) {
        s = std::make_shared<bs>(hb, this);
        stations.insert(hb.bs_id, s);
    } else {
        // A heartbeat replaces the model of a known station, so the fields managed from outside
        // are first carried over from the old one. A new field of that kind must be added here, or
        // the next heartbeat wipes it. old refers to the live model and has to be read before the
        // assignment below.
        bs_model copy = hb;
        append_busyness(copy);
        const bs_model& old = s->get_model();
        copy.timezone = old.timezone;
        copy.timezone_offset = old.timezone_offset;
        copy.address = old.address;
        copy.comment = old.comment;
        copy.apikeys = old.apikeys;
        copy.clients = old.clients;
        copy.ul_foreigh_access = old.ul_foreigh_access;
        copy.dl_foreigh_access = old.dl_foreigh_access;
        constexpr double eps = 2.220446049250313e-16;
        // Both coordinates at zero count as no position, and the last known one is kept with its
        // time. One zero alone is accepted.
        if (std::fabs(copy.latitude) <= eps && std::fabs(copy.longitude) <= eps) {
            copy.latitude = old.latitude;
            copy.longitude = old.longitude;
            copy.gps_lasttime = old.gps_lasttime;
        }
        s->get_mutable_model() = copy;
    }
    // Only a heartbeat with a time, at most 60 s old (or from the future), shows the station alive.
    if (hb.last_hb_time.isValid() && hb.last_hb_time.secsTo(tarvex::Clock::nowUtc()) <= kHeartbeatMaxAgeSecs)
        s->set_online();
    queue_bs_status(s->get_model());
    // With several instances only number 0 emits this; a single instance emits it whatever its
    // number.
    if (instances_num == 1 || instance_id == 0)
        emit hb_out(hb.bs_id);
}

void VantriMan::append_busyness(bs_model& m)
{
    for (bs_stats& st : m.stats) {
        if (st.period == 60) {
            st.dl_busyness = static_cast<float>(m.dl_busyness);
            // The weights are 59/60 and 1/60, one minute's share of an hour: an average of 30 and
            // a current value of 90 give 29.5 + 1.5 = 31.
            aver_busyness_hour = static_cast<float>(aver_busyness_hour * 0.9833333333333333
                                                    + static_cast<double>(m.dl_busyness) * 0.016666666666666666);
        } else if (st.period == 3600) {
            st.dl_busyness = aver_busyness_hour;
            // Here they are 23/24 and 1/24: a day average of 24 and an hour average of 48 give 23
            // + 2 = 25.
            aver_busyness_day = static_cast<float>(aver_busyness_day * 0.9583333333333334
                                                   + static_cast<double>(aver_busyness_hour) * 0.041666666666666664);
        } else if (st.period == 86400) {
            st.dl_busyness = aver_busyness_day;
        }
    }
}

void VantriMan::update_bs_external(bs_model m)
{
    log_operator(_logger(), DEBUG) << "VantriMan: External bs update ID: " << m.bs_id;
    auto s = stations.value(m.bs_id);
    if (!s) {
        s = std::make_shared<bs>(m, this);
        stations.insert(m.bs_id, s);
    }
    // For a known station only the fields below are taken; the rest of m, such as its keys and
    // clients, is ignored. An unknown station has just been built from the whole of m.
    bs_model& t = s->get_mutable_model();
    t.timezone_offset = m.timezone_offset;
    t.timezone = m.timezone;
    t.latitude = m.latitude;
    t.longitude = m.longitude;
    t.gps_lasttime = m.gps_lasttime;
    t.address = m.address;
    t.comment = m.comment;
    t.ul_foreigh_access = m.ul_foreigh_access;
    t.dl_foreigh_access = m.dl_foreigh_access;
    queue_bs_status(t);
}

void VantriMan::delete_stations(dev_list_t ids)
{
    log_operator(_logger(), DEBUG) << QString("VantriMan: external stations delete for %1 stations").arg(ids.size());
    for (quint32 id : ids) {
        if (stations.remove(id) == 0)
            continue;
        // Statuses still waiting in the batch are dropped, so that none is saved after the
        // deletion. The signal below carries all ids given, including unknown ones.
        batches.dropStationStatuses(id);
        log_operator(_vantrilogger(), INFORM) << protocolLogId(id)
                                              << "\033[1;35m Station deleted:\033[0m";
    }
    emit db_delete_stations(ids);
}

bool VantriMan::isBSOnline(quint32 bs_id) const
{
    auto s = stations.value(bs_id);
    return s && s->is_online();
}

int VantriMan::isBSHasDL(quint32 bs_id, quint32 frequency) const
{
    auto s = stations.value(bs_id);
    // An unknown station answers 1 here but false in isBSOnline, so this result alone does not
    // show that the station exists.
    return s ? s->dl_availability(frequency) : 1;
}

quint16 VantriMan::get_preferred_freq_plan(quint32 bs_id, const VantriDev& device) const
{
    auto s = stations.value(bs_id);
    return s ? s->get_preferred_freq_plan(device) : bs::kNoChange;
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
    // Runs first because a refusal puts a status into the batches, which is then already there
    // when flushOldOnTick looks at them.
    checkWaitingKeyRequests();
    batches.flushOldOnTick();
}

void VantriMan::flush_all_batches()
{
    batches.flushAll();
}
