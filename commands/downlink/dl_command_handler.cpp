/*
 * Turns a downlink command into a record, has the engine check it, claims its id and queues it,
 * answering with the id under "db_id". exec judges the request's form first and throws on the
 * calling thread; queue then chains the device check, the id claim, the storage reads and the
 * queueing as promises. Storage is read on the pool, and the chained steps hold their own copies
 * of the engine, lease and pool, so they do not depend on the handler. A secondary connection
 * needs no api_key but may not name another device's key.
 */
#include "dl_command_handler.h"

#include <algorithm>
#include <QStringList>
#include <stdexcept>

#include "api_connection.h"
#include "client_texts.h"
#include "clock.h"
#include "command_params.h"
#include "downlink_checks.h"
#include "downlink_payload.h"
#include "engine_api.h"
#include "exceptions.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "logger.h"
#include "pooled_connection.h"
#include "phy.h"
#include "promise_pool.h"
#include "request_refused.h"

namespace {

// Once the mark of a command one instance forwarded to another; no instance forwards any more.
const QString kKeyForwardMark = QStringLiteral("key_forward");

const QString kModemId = QStringLiteral("modem_id");

// Bit 7 is system, bit 6 is ack and the low six bits are the phy, so ack with phy 10 gives 0x4a.
// The mask keeps a larger phy value from spilling into the two flags.
quint8 flags_of(bool system, bool ack, int phy)
{
    return static_cast<quint8>((system ? 0x80 : 0) | (ack ? 0x40 : 0) | (phy & 0x3f));
}

} // namespace

DlCommandHandler::DlCommandHandler(std::shared_ptr<EngineApi> engine, logger& log, ApiConnection* connection,
                                   std::shared_ptr<pooled_connection> lease)
    : engine(std::move(engine)), lease(std::move(lease)), log(log), connection(connection)
{
}

std::shared_ptr<DlCommandHandler> DlCommandHandler::create(const command_services& s)
{
    return std::make_shared<DlCommandHandler>(s.door, command_services::log(), s.connection,
                                              command_services::new_lease());
}

bool DlCommandHandler::filter(const QString& exchange) const
{
    // The secondary connection checks no key: only its own exchange may send it downlinks.
    return !secondary() || exchange == connection->exchangeName();
}

bool DlCommandHandler::secondary() const
{
    // Without a connection the handler counts as primary, so an api_key is then required.
    return connection && connection->isSecondary();
}

tarvex::Promise<QJsonDocument> DlCommandHandler::exec(const model::command& cmd, const command_access& access)
{
    // Set before queue and checkedDevice run, since both copy it into their tasks.
    pool = access.pool;
    if (!cmd.data.isObject())
        throw std::runtime_error("Illegal data format!");
    const QJsonObject data = cmd.data.object();
    if (!params::present(data, kModemId))
        downlink::refuse_logged(QStringLiteral("Rabbit api man: modem_id not specified!"));
    const quint32 modem_id = params::modem_id(data);
    const downlink_payload payload(data.value(QStringLiteral("payload")).toString());
    // Answered as done before, with nothing queued: a client sending it learns it is not taken.
    if (data.contains(kKeyForwardMark))
        throw request_refused(QStringLiteral("%1 marks a downlink one server instance forwards to another; no "
                                             "instance forwards downlinks, and a client's request never carries it")
                                  .arg(client_text::named(kKeyForwardMark)));

    dlapp_model record = recordFrom(data, modem_id, payload);
    QString api_keys;
    if (!secondary()) {
        api_keys = params::text_or(data, QStringLiteral("api_key"));
        if (api_keys.isEmpty())
            downlink::refuse_logged(QStringLiteral("Rabbit api man: api_key not specified!"));
    } else if (payload.names_key()) {
        throw no_api_key_in_db(QString()); // no caller key can reach the key's device
    }
    // The 0 is a filler: queue passes key_device on only when the record's placeholder names a
    // key.
    return queue(data, std::move(record), api_keys, payload.names_key() ? payload.key_device() : 0);
}

dlapp_model DlCommandHandler::recordFrom(const QJsonObject& data, quint32 modem_id,
                                         const downlink_payload& payload) const
{
    dlapp_model r;
    r.modem_id = modem_id;
    r.tag_id = downlink::requested_id(data, QStringLiteral("status_id"));
    // The first eight characters give way to the word, so "0a1b2c3d-77" becomes "secondary-77";
    // the id claimed, logged and answered is this one.
    if (secondary())
        r.tag_id = QStringLiteral("secondary") + r.tag_id.mid(8);
    r.station_id = params::uint32_or(data, QStringLiteral("station_id"), 0);
    // Ack is on and system off unless the command says otherwise, so a command naming neither gets
    // 0x40 plus the phy bits.
    const bool ack = params::int_if_present(data, QStringLiteral("f_ack"), 1) != 0;
    const bool system = params::int_if_present(data, QStringLiteral("f_system"), 0) != 0;
    const QString dl_phy = QStringLiteral("dl_phy");
    const int phy = params::present(data, dl_phy) ? static_cast<int>(phy_from_name(params::text_or(data, dl_phy)))
                                                  : dlapp_model::no_phy;
    r.flags = flags_of(system, ack, phy);
    r.priority = params::int_if_present(data, QStringLiteral("priority"), 2);
    r.frequency = params::int_if_present(data, QStringLiteral("dl_freq"), 0);
    r.max_payload_len = params::int_if_present(data, QStringLiteral("max_payload_len"), 0);
    r.payload = payload.bytes();
    r.placeholder = payload.placeholder();
    r.status = dlapp_model::dl_queued;
    // Stays no_phy even when the command names a phy: the requested one travels in the low bits of
    // flags.
    r.dl_phy = dlapp_model::no_phy;
    return r;
}

tarvex::Promise<dlapp_model> DlCommandHandler::checkedDevice(const dlapp_model& record, const downlink_check& check)
{
    // On the engine's own thread a refusal leaves exec before any promise exists; only a device
    // the engine does not hold is asked of storage first.
    tarvex::Promise<dlapp_model> checked = [&] {
        try {
            return engine->checkDownlink(record, check);
        } catch (const device_not_held&) {
            // Turned into a rejected promise so that the handler below serves both a throw here
            // and a later rejection; other exceptions leave at once.
            return tarvex::Promise<dlapp_model>::rejected(std::current_exception());
        }
    }();
    // The check is repeated once, with the stored device attached; a second device_not_held goes
    // on to the caller.
    return checked.fail<device_not_held>([engine = engine, held = lease, pool = pool, record,
                                          check](const device_not_held& not_held) {
        // Copied because the pool task runs after the exception may be gone.
        const QString unknown = QString::fromUtf8(not_held.what());
        // A device another program stored while the server runs is read and handed to the engine.
        return tarvex::run_on_pool(
                   [engine, held, check, unknown] {
                       downlink_check with = check;
                       // Taken after the read, the mark could cover a commit that the row does not
                       // yet show.
                       with.read_at = engine->commitsConfirmed(); // before the device is read
                       try {
                           // Storage holds the id's 32 bits as signed, so 3000000000 is looked up
                           // as -1294967296. The lookup has an empty scope; the caller's keys stay
                           // in the check for the engine to judge.
                           with.stored = held->database()->CreateDevRepository({})->GetDevice(
                               static_cast<int>(check.modem_id));
                       } catch (const no_dev_in_db&) {
                           // Either kind of connection gets the engine's own text back, but a miss
                           // is logged for the primary one alone.
                           if (!check.secondary)
                               log_operator(_logger(), ERROR) << unknown;
                           throw not_stored(unknown);
                       }
                       return with;
                   },
                   pool)
            .then([engine, record](const downlink_check& with) { return engine->checkDownlink(record, with); });
    });
}

// The steps run in a fixed order: the id is claimed after the device check passes, so a downlink
// refused there claims nothing.
tarvex::Promise<QJsonDocument> DlCommandHandler::queue(const QJsonObject& data, dlapp_model record,
                                                       const QString& api_keys, quint32 key_device)
{
    downlink_check check;
    check.modem_id = record.modem_id;
    check.api_keys = api_keys;
    check.secondary = secondary();
    // Kept apart from the text so that an absent protocol can be told from an empty one.
    check.has_protocol = params::present(data, QStringLiteral("protocol"));
    check.protocol = params::text_or(data, QStringLiteral("protocol"));
    const bool names_key = record.placeholder.namesKey();

    using claim_ptr = std::shared_ptr<const downlink::id_claim>;
    return checkedDevice(record, check)
        .then([engine = engine, held = lease, api_keys, key_device, names_key, secondary = check.secondary,
               pool = pool](const dlapp_model& r) {
            // From here on the record is the one checkDownlink returned, not the one handed to it.
            return downlink::claim_new_id(engine, held, r.tag_id, pool).then([=](const claim_ptr& claim) {
                // Holds the claim, which therefore lasts through the storage reads until
                // queue_on_engine takes it.
                auto queued = [engine, r, secondary, claim](downlink_request request) {
                    if (secondary)
                        log_operator(_logger(), INFORM) << "Rabbit api man: downlink from the secondary API for modem "
                                                        << r.modem_id << ", dl_id = " << r.tag_id;
                    request.record = r;
                    // Answered once the engine has queued it.
                    return downlink::queue_on_engine(engine, std::move(request), claim).then([id = r.tag_id] {
                        return QJsonDocument(QJsonObject{{QStringLiteral("db_id"), id}});
                    });
                };
                // With no key device and no station named there is nothing to read, so the request
                // skips the pool and keeps its defaults.
                if (!names_key && r.station_id == 0)
                    return queued(downlink_request());
                // The records it names besides its device, as storage holds them.
                return tarvex::run_on_pool(
                           [engine, held, api_keys, key_device, names_key, station_id = r.station_id] {
                               downlink_request request;
                               request.read_at = engine->commitsConfirmed();
                               if (names_key) {
                                   // A throw here ends the chain before key_authorised is set, so
                                   // the flag reaches the engine only after the key device was
                                   // granted.
                                   request.key_device = downlink::require_key_device(*held, api_keys, key_device);
                                   request.key_authorised = true;
                               }
                               // Also reached with station 0, when the key alone brought the
                               // request here.
                               request.station = downlink::named_station(*held, station_id);
                               return request;
                           },
                           pool)
                    .then(queued);
            });
        });
}
