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

// The decimal byte offset before the first comma of a placeholder text (0 when no number).
int placeholderOffset(const QString& text)
{
    const QByteArray local = text.toLocal8Bit();
    const int comma = local.indexOf(',');
    bool ok = false;
    const int n = (comma < 0 ? local : local.left(comma)).trimmed().toInt(&ok);
    return ok ? n : 0;
}

} // namespace

DownlinkRoad::DownlinkRoad(DeviceRegistry& registry_, StorageQuestions& questions_, SaveBatches& batches_,
                           VantriDeviceHost* host_, QObject* parent)
    : QObject(parent), registry(registry_), questions(questions_), batches(batches_), host(host_)
{
}

// ---------------------------------------------------------------- requests

void DownlinkRoad::reserveTimePlaceholder(dlapp_model& r)
{
    if (r.placeholder.isEmpty() || !r.placeholder.contains("TIME"))
        return;
    const int offset = placeholderOffset(r.placeholder);
    if (offset < 0 || offset > r.payload.size())
        return;
    r.payload.insert(offset, QByteArray(4, '\0'));
}

void DownlinkRoad::refuse(const dlapp_model& r, const vantri_dev_model& dev, const char* reason)
{
    dlapp_model refused = r;
    refused.status = dlapp_model::dl_fault;
    log_operator(_logger(), ERROR) << "Downlink refused for modem " << hexId(r.modem_id) << ", dl_id = " << r.tag_id
                                   << ": " << reason;
    reportStatus(refused, dev);
}

void DownlinkRoad::queueChecked(const dlapp_model& request, bool key_authorised)
{
    dlapp_model copy = request;
    auto d = registry.device(copy.modem_id);
    if (!d) {
        log_operator(_logger(), ERROR) << "Send dl to unknown modem ID: " << copy.modem_id;
        return;
    }
    if (copy.station_id != 0 && !registry.hasStation(copy.station_id)) {
        log_operator(_logger(), ERROR) << "Send dl to unknown station ID: " << copy.station_id;
        return;
    }

    QByteArray filled;  // the payload with another device's key: only the device gets it
    const QString& text = copy.placeholder;
    if (!text.isEmpty() && (text.contains("TIME") || text.contains("KEY"))) {
        const int offset = placeholderOffset(text);
        if (offset < 0 || offset > copy.payload.size())
            return refuse(copy, d->model(), "placeholder offset outside the payload");
        if (text.contains("TIME")) {
            copy.payload.insert(offset, QByteArray(4, '\0'));
        } else {
            if (!key_authorised)
                return refuse(copy, d->model(), "KEY placeholder without an authorised request");
            bool ok = false;
            const quint32 keyModem = text.mid(text.indexOf('Y') + 1).trimmed().toUInt(&ok);
            if (!ok)
                return refuse(copy, d->model(), "KEY placeholder without a modem id");
            if (registry.unknown().contains(keyModem))
                return refuse(copy, d->model(), "key device not in storage");
            auto keyDev = registry.device(keyModem);
            if (!keyDev || keyDev->waitingForStorage()) {
                if (!keyDev) {
                    vantri_dev_model m;
                    m.modem_id = keyModem;
                    keyDev = registry.addDevice(m, host);
                }
                log_operator(_logger(), DEBUG) << "Emit get modem data in DB for KEY send :" << hexId(keyModem);
                questions.askForKey(*keyDev, request);
                return;  // queued once, when the key is there
            }
            if (keyDev->model().no_key)
                return refuse(copy, d->model(), "key device has no key");
            const auto& key = keyDev->model().key;
            filled = copy.payload;
            filled.insert(offset, QByteArray(reinterpret_cast<const char*>(key.data()), int(key.size())));
        }
    }

    reportStatus(copy, d->model());
    log_operator(_vantrilogger(), INFORM) << protocolLogId(copy.modem_id)
                                          << QString("\033[0;34m DL queued, dl_id = %1\033[0m").arg(copy.tag_id);
    if (filled.isEmpty())
        d->queue_dlapp(copy, false);
    else
        d->queue_dlapp_secret(copy, filled);
}

void DownlinkRoad::continueAfterKeyAnswer(const dlapp_model& request, bool was_waiting, bool key_device_known)
{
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
    if (phy >= 0 && phy <= 33 && phy_bitrate(d.phy) > 500 && d.priority <= 1)
        d.priority = 2;
    // Later builds of the stations in these id ranges transmit at most 23 dBm.
    const quint32 id = p.station_id;
    if (station->get_model().ax_build > 1 && d.power > 23.0f && ((id >= 8000 && id <= 8999) || id >= 9600))
        d.power = 23.0f;
    saveCopy(EntryType::DL);
    if (d.vantri_ver > 1 && dev) {
        if (dev->encode_dl(d))
            dev->emit_save_all_params();
    }
    p.binary_mark = station->get_model().binary_mark;
    emit packet_out(d);
}
