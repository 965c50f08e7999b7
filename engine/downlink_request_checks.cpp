#include "downlink_request_checks.h"

#include <QStringList>
#include <algorithm>
#include <stdexcept>

#include "api_key_list.h"
#include "clock.h"
#include "device_catalogues.h"
#include "exceptions.h"
#include "logger.h"
#include "vantri_dev.h"
#include "vantri_man.h"

namespace {

[[noreturn]] void refuse(const QString& text, bool logged)
{
    if (logged)
        log_operator(_logger(), ERROR) << text;
    throw std::runtime_error(text.toStdString());
}

// A device this instance does not hold: the client named no device of ours.
[[noreturn]] void refuse_unknown(const QString& text, bool logged)
{
    if (logged)
        log_operator(_logger(), ERROR) << text;
    throw not_stored(text);
}

// One key of the text must be an administrator's or one of the device's.
void requireKeyAccess(VantriMan& engine, const VantriDev& device, const downlink_check& c)
{
    const QString modem = QString::number(c.modem_id);
    auto grants = [&](const QString& key) { return engine.isApiKeyAdmin(key) || device.apikeyHasAccess(key); };
    if (c.api_keys.contains(QLatin1Char(','))) {
        const QStringList keys = api_key_list(c.api_keys);
        if (std::any_of(keys.cbegin(), keys.cend(), grants))
            return;
        const QString text = QStringLiteral("Rabbit api man: api_key:%1 has no acces to modem_id:%2");
        log_operator(_logger(), ERROR) << text.arg(QStringLiteral("****"), modem);
        throw not_authorized(text.arg(c.api_keys, modem).toStdString());
    }
    const bool admin = engine.isApiKeyAdmin(c.api_keys);
    const bool has_access = device.apikeyHasAccess(c.api_keys);
    if (admin || has_access)
        return;
    const QString text = QStringLiteral("Rabbit api man: api_key:%1 has no acces to modem_id:%2(secondary:0,isAdmin:%3,hasAccess:%4)");
    const QString a = QString::number(admin ? 1 : 0), h = QString::number(has_access ? 1 : 0);
    log_operator(_logger(), ERROR) << text.arg(QStringLiteral("****"), modem, a, h);
    throw not_authorized(text.arg(c.api_keys, modem, a, h).toStdString());
}

} // namespace

dlapp_model checkedDownlink(VantriMan& engine, dlapp_model record, const downlink_check& c)
{
    std::shared_ptr<VantriDev> device = engine.findDevice(c.modem_id);
    if (!device && c.stored) {
        try {
            device = engine.takeUpDevice(*c.stored, c.read_at);
        } catch (const no_dev_in_db&) {
            // A command deleted it since the read.
            refuse_unknown(QStringLiteral("Rabbit api man: no modem %1 in db").arg(c.modem_id), !c.secondary);
        }
    }
    // Storage may hold it although the engine does not (another program stored it): the command
    // asks storage and comes again with what it read.
    if (!device)
        throw device_not_held(QStringLiteral("Rabbit api man: unknown modem_id:%1").arg(c.modem_id));
    if (!c.secondary)
        requireKeyAccess(engine, *device, c);
    if (c.secondary && device->model().prot_model.dl_mode == vantri_mode_t::OFF)
        refuse(QStringLiteral("Rabbit api man: modem in OFF mode:%1").arg(c.modem_id), false);
    if (c.has_protocol && device->model().protocol == multiport_protocol_name()) {
        record.protocol = c.protocol;
        record.payload.prepend(static_cast<char>(ZelkorProtocolStringToID(c.protocol)));
    }
    record.posted_time = tarvex::Clock::nowUtc();
    return record;
}
