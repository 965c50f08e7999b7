/*
 * Takes a downlink from request to radio packet. A request runs through an ordered list of steps
 * that look up its objects, check it and fill its placeholder; the first step that does not return
 * GoOn stops it, and what passes is reported and queued in its device. A KEY request that needs
 * storage's answer is parked with the storage questions, then run again from the first step by
 * continueAfterKeyAnswer or refused when overdue. On the way out, handOverToStation saves a copy
 * of the device's packet, lets the device encode it and emits it.
 */
#include "downlink_road.h"

#include "bs.h"
#include "clock.h"
#include "device_registry.h"
#include "hex_id.h"
#include "logger.h"
#include "save_batches.h"
#include "storage_questions.h"
#include "vantri_dev.h"

namespace {

// TIME goes first: a placeholder naming both gets the station's clock, never a key.
bool fillsKey(const downlink_placeholder& p)
{
    return !p.namesTime() && p.namesKey();
}

} // namespace

DownlinkRoad::DownlinkRoad(DeviceRegistry& registry_, StorageQuestions& questions_, SaveBatches& batches_,
                           VantriDeviceHost* host_, QObject* parent)
    : QObject(parent), registry(registry_), questions(questions_), batches(batches_), host(host_)
{
}

// ---------------------------------------------------------------- requests

void DownlinkRoad::refuse(const dlapp_model& r, const vantri_dev_model& dev, const char* reason)
{
    // The fault status goes on a copy, so the caller's request keeps its own.
    dlapp_model refused = r;
    refused.status = dlapp_model::dl_fault;
    log_operator(_logger(), ERROR) << "Downlink refused for modem " << hexId(r.modem_id) << ", dl_id = " << r.tag_id
                                   << ": " << reason;
    reportStatus(refused, dev);
}

// With no command waiting for the verdict, a refusal goes out as a fault status, while an unknown
// device or station is only logged.
void DownlinkRoad::queueChecked(const dlapp_model& request, bool key_authorised)
{
    Request r;
    r.copy = request;
    r.key_authorised = key_authorised;
    if (runSteps(r) == Step::GoOn)
        queueInDevice(r);
}

downlink_verdict DownlinkRoad::queueAnswered(const dlapp_model& request, bool key_authorised,
                                             const vantri_dev_model* key_source)
{
    Request r;
    r.copy = request;
    r.key_authorised = key_authorised;
    r.answered = true;
    r.key_source = key_source;
    if (runSteps(r) == Step::GoOn)
        queueInDevice(r);
    // The verdict also reads queued when the request merely waits for its key device; if it is
    // refused later, the client learns of it through a fault status.
    return r.verdict;
}

DownlinkRoad::Step DownlinkRoad::runSteps(Request& r)
{
    using StepFn = Step (DownlinkRoad::*)(Request&);
    // The order matters: later steps use r.device without a null check, the offset must be checked
    // before anything is inserted at it, and keyDeviceNamed must come before the steps that
    // dereference keyDevice().
    static constexpr StepFn kSteps[] = {
        &DownlinkRoad::deviceKnown,          &DownlinkRoad::stationKnown,     &DownlinkRoad::queueHasRoom,
        &DownlinkRoad::placeholderInsidePayload,
        &DownlinkRoad::reserveTime,          &DownlinkRoad::keyRequestAuthorised, &DownlinkRoad::keyDeviceNamed,
        &DownlinkRoad::keyDeviceStored,      &DownlinkRoad::keyDeviceAnswered,    &DownlinkRoad::fillKey,
    };
    for (StepFn step : kSteps)
        if (const Step s = (this->*step)(r); s != Step::GoOn)
            return s;
    return Step::GoOn;
}

DownlinkRoad::Step DownlinkRoad::deviceKnown(Request& r)
{
    r.device = registry.device(r.copy.modem_id);
    return r.device ? Step::GoOn : dropForUnknown(r, downlink_verdict::outcome::no_device, r.copy.modem_id);
}

DownlinkRoad::Step DownlinkRoad::stationKnown(Request& r)
{
    // Station 0 means that the request names none, so there is nothing to look up.
    if (r.copy.station_id == 0 || registry.hasStation(r.copy.station_id))
        return Step::GoOn;
    return dropForUnknown(r, downlink_verdict::outcome::no_station, r.copy.station_id);
}

DownlinkRoad::Step DownlinkRoad::queueHasRoom(Request& r)
{
    // A request no command answers meets a full queue in its device, which refuses it there.
    if (!r.answered || r.device->dlQueueHasRoom())
        return Step::GoOn;
    return refuseStep(r, "queue full", downlink_verdict::outcome::queue_full);
}

DownlinkRoad::Step DownlinkRoad::placeholderInsidePayload(Request& r)
{
    const downlink_placeholder& p = r.copy.placeholder;
    if (!p.namesTime() && !p.namesKey())
        return Step::GoOn;
    // An offset equal to the size appends: for a 5-byte payload, 0 to 5 pass. Beyond the end,
    // QByteArray::insert would pad the gap.
    if (p.offset() < 0 || p.offset() > r.copy.payload.size())
        return refuseStep(r, "placeholder offset outside the payload");
    return Step::GoOn;
}

DownlinkRoad::Step DownlinkRoad::reserveTime(Request& r)
{
    // Four zero bytes keep room for the time, so a 6-byte payload is queued as 10. A TIME request
    // is never parked for a key, so a second run of the steps cannot insert them twice.
    if (r.copy.placeholder.namesTime())
        r.copy.payload.insert(r.copy.placeholder.offset(), QByteArray(4, '\0'));
    return Step::GoOn;
}

DownlinkRoad::Step DownlinkRoad::keyRequestAuthorised(Request& r)
{
    if (!fillsKey(r.copy.placeholder) || r.key_authorised)
        return Step::GoOn;
    return refuseStep(r, "KEY placeholder without an authorised request");
}

DownlinkRoad::Step DownlinkRoad::keyDeviceNamed(Request& r)
{
    if (!fillsKey(r.copy.placeholder) || r.copy.placeholder.keyDevice())
        return Step::GoOn;
    return refuseStep(r, "KEY placeholder without a modem id");
}

DownlinkRoad::Step DownlinkRoad::keyDeviceStored(Request& r)
{
    // The command read the key device from storage itself.
    if (!fillsKey(r.copy.placeholder) || r.key_source
        || !registry.unknown().contains(*r.copy.placeholder.keyDevice()))
        return Step::GoOn;
    return refuseStep(r, "key device not in storage");
}

DownlinkRoad::Step DownlinkRoad::keyDeviceAnswered(Request& r)
{
    if (!fillsKey(r.copy.placeholder))
        return Step::GoOn;
    const quint32 keyModem = *r.copy.placeholder.keyDevice();
    r.key_device = registry.device(keyModem);
    // The key is looked for in a live device without an open question, then in the model the
    // command read, and last in storage. key_model points into the device, which r.key_device
    // keeps alive.
    if (r.key_device && !r.key_device->waitingForStorage()) {
        r.key_model = &r.key_device->model();
        return Step::GoOn;
    }
    if (r.key_source && r.key_source->modem_id == keyModem) {
        r.key_model = r.key_source;  // as the command read it: no need to wait for storage
        return Step::GoOn;
    }
    if (!r.key_device) {
        // The question needs a device object to belong to, so one is registered with only its id
        // set.
        vantri_dev_model m;
        m.modem_id = keyModem;
        r.key_device = registry.addDevice(m, host);
    }
    log_operator(_logger(), DEBUG) << "Emit get modem data in DB for KEY send :" << hexId(keyModem);
    questions.askForKey(*r.key_device, r.copy);
    return Step::WaitForKeyDevice;  // queued once, when the key is there
}

DownlinkRoad::Step DownlinkRoad::fillKey(Request& r)
{
    if (!fillsKey(r.copy.placeholder))
        return Step::GoOn;
    if (r.key_model->no_key)
        return refuseStep(r, "key device has no key");
    const auto& key = r.key_model->key;
    // The key goes into a second payload, because r.copy is the one reported and stored. With
    // offset 2 the key stands between the second and third payload bytes.
    r.filled = r.copy.payload;
    r.filled.insert(r.copy.placeholder.offset(), QByteArray(reinterpret_cast<const char*>(key.data()), int(key.size())));
    return Step::GoOn;
}

void DownlinkRoad::queueInDevice(Request& r)
{
    // Reported before the device gets the request, so that whatever status queueing it may cause
    // comes after this one.
    reportStatus(r.copy, r.device->model());
    log_operator(_vantrilogger(), INFORM) << protocolLogId(r.copy.modem_id)
                                          << QString("\033[0;34m DL queued, dl_id = %1\033[0m").arg(r.copy.tag_id);
    if (r.filled.isEmpty())
        r.device->queue_dlapp(r.copy, false);
    else
        r.device->queue_dlapp_secret(r.copy, r.filled);
}

DownlinkRoad::Step DownlinkRoad::dropForUnknown(Request& r, downlink_verdict::outcome what, quint32 id)
{
    const bool device = what == downlink_verdict::outcome::no_device;
    log_operator(_logger(), ERROR) << "Send dl to unknown " << (device ? "modem" : "station") << " ID: " << id;
    // No status is reported, so this drop does not make DownlinkIds hold the id; only an answered
    // request passes the verdict on.
    r.verdict.result = what;
    r.verdict.id = id;
    return Step::End;
}

DownlinkRoad::Step DownlinkRoad::refuseStep(Request& r, const char* reason, downlink_verdict::outcome outcome)
{
    if (!r.answered) {
        refuse(r.copy, r.device->model(), reason);
        return Step::End;
    }
    // Its command tells the client; no status is reported or stored, so its id stays free.
    log_operator(_logger(), ERROR) << "Downlink refused for modem " << hexId(r.copy.modem_id)
                                   << ", dl_id = " << r.copy.tag_id << ": " << reason;
    r.verdict.result = outcome;
    r.verdict.id = r.copy.modem_id;
    r.verdict.reason = QString::fromLatin1(reason);
    return Step::End;
}

void DownlinkRoad::continueAfterKeyAnswer(const dlapp_model& request, bool was_waiting, bool key_device_known)
{
    // A request still waiting is refused here; one no longer waiting is left alone. If its target
    // device has gone too, there is no model to report with and the request ends without a status.
    if (!key_device_known) {
        if (was_waiting) {
            if (auto target = registry.device(request.modem_id))
                refuse(request, target->model(), "key device not in storage");
        }
        return;
    }
    if (request.modem_id == 0)
        return;  // an uplink's question: no request travels with it
    if (!was_waiting) {
        // Only KEY requests travel with a storage question; this one was refused meanwhile.
        log_operator(_logger(), DEBUG) << "Late storage answer for a KEY request of modem " << hexId(request.modem_id)
                                       << " dropped, dl_id = " << request.tag_id;
        return;
    }
    // Only a request that had passed the authorisation step could be parked, hence true. All steps
    // run again because its device or station may have been removed while it waited.
    queueChecked(request, true);
}

void DownlinkRoad::refuseOverdueKeyRequests()
{
    questions.handleOverdueKeyRequests([this](const dlapp_model& request) {
        if (auto target = registry.device(request.modem_id))
            refuse(request, target->model(), "no storage answer for the key device");
    });
}

quint64 DownlinkRoad::claimId(const QString& id)
{
    // A request waiting for its key device's answer has no status yet, but keeps its id.
    if (questions.keyRequestWaits(id))
        return 0;
    return ids.claim(id);
}

void DownlinkRoad::reportStatus(const dlapp_model& dl, const vantri_dev_model& dev)
{
    emit status_changed(dl, dev);
    // The id joins the open batch before the status is queued, so a flush set off by the queueing
    // would already count it.
    ids.statusQueued(dl.tag_id);
    batches.queueDlStatus(dl, dev);
}

void DownlinkRoad::sendStoredDownlinks()
{
    for (quint32 id : modems_with_stored_dls)
        if (auto d = registry.device(id))
            d->send_next();
}

// ---------------------------------------------------------------- packets

void DownlinkRoad::handOverToStation(dltr& d)
{
    // This is a reference into d, so the times and type set below also go out with the emitted
    // packet.
    ultr_model& p = d.get_mutable_model();
    const QDateTime now = tarvex::Clock::nowUtc();
    p.time_saved = now;
    p.time_detected = now;
    auto dev = registry.device(p.modem_id);
    const bool secret = dev && dev->lastPacketCarriesSecret();
    auto saveCopy = [&](EntryType type) {
        p.type = type;
        ultr copy(p);
        if (secret) {
            // The stored copy never carries another device's key.
            copy.get_mutable_model().payload.fill('\0');
            copy.get_mutable_model().comment = QString("payload withheld: %1").arg(d.placeholder);
        }
        batches.queueMessage(copy);
    };
    // Without a station there is nowhere to send the packet, so it is only recorded, as INFO.
    if (p.station_id == 0) {
        saveCopy(EntryType::INFO);
        return;
    }
    if (d.vantri_ver > 1 && !dev) {
        // A device deleted meanwhile cannot encipher: never send its packet in the clear.
        log_operator(_logger(), ERROR) << "Downlink of deleted modem " << hexId(p.modem_id) << " not sent";
        saveCopy(EntryType::INFO);
        return;
    }
    auto station = registry.station(p.station_id);
    if (!station) {
        log_operator(_logger(), ERROR) << "Downlink of modem " << hexId(p.modem_id) << " for deleted station "
                                       << p.station_id << " not sent";
        saveCopy(EntryType::INFO);
        return;
    }
    const int phy = static_cast<int>(d.phy);
    // The range check comes first, so phy_bitrate is asked only about values 0 to 33. Above 500,
    // priority 0 or 1 is raised to 2; a bitrate of exactly 500 changes nothing.
    if (phy >= 0 && phy <= 33 && phy_bitrate(d.phy) > 500 && d.priority <= 1)
        d.priority = 2;
    // Later builds of the stations in these id ranges transmit at most 23 dBm.
    const quint32 id = p.station_id;
    // With build 2 and 27 dBm, station 8500 is lowered to 23 while station 9100 keeps 27.
    if (station->get_model().ax_build > 1 && d.power > 23.0f && ((id >= 8000 && id <= 8999) || id >= 9600))
        d.power = 23.0f;
    // Saved before encode_dl and the binary mark, so the stored copy shows neither change.
    saveCopy(EntryType::DL);
    if (d.vantri_ver > 1 && dev) {
        if (dev->encode_dl(d))
            dev->emit_save_all_params();
    }
    p.binary_mark = station->get_model().binary_mark;
    emit packet_out(d);
}
