/*
 * Builds a station report from two sources: uplinks read from storage under the caller's scope,
 * and device records copied from the engine. The uplinks are first folded into per-device
 * statistics, and the keys of those statistics decide which devices are asked of the engine.
 * Storage is finished with before the engine is waited for, and the engine is asked in slices so
 * that no single request occupies its thread for long.
 */
#include "bs_stats_api_handler.h"

#include <QJsonObject>
#include <iterator>
#include <limits>

#include "client_scope.h"
#include "clock.h"
#include "command_params.h"
#include "engine_access.h"
#include "exceptions.h"
#include "idatabase.h"
#include "iultr_repository.h"
#include "pooled_connection.h"
#include "vantri_dev.h"
#include "vantri_man.h"

namespace {

// The longest period open to a non-admin, unless the request names exactly one station.
constexpr int kUserMaxHours = 2;

// The start of a period of `hours` ending at `end`; never before the Unix epoch.
QDateTime periodStart(const QDateTime& end, int hours)
{
    // Widened to 64 bits before the multiplication, since hours * 3600 passes the range of a
    // 32-bit int from 596,524 hours on. An end of 7,200 s with 3 hours gives -3,600, which is
    // raised to 0.
    const qint64 start = end.toSecsSinceEpoch() - qint64(hours) * 3600;
    return QDateTime::fromSecsSinceEpoch(qMax<qint64>(start, 0), Qt::UTC);
}

} // namespace

BsStatsApiHandler::BsStatsApiHandler(std::shared_ptr<VantriMan> engine_, std::shared_ptr<pooled_connection> connection_,
                                     std::chrono::milliseconds engine_wait_)
    : engine(std::move(engine_)), connection(std::move(connection_)), engine_wait(engine_wait_)
{
}

std::shared_ptr<BsStatsApiHandler> BsStatsApiHandler::create(const command_services& s)
{
    return std::make_shared<BsStatsApiHandler>(s.engine, command_services::new_lease());
}

QJsonDocument BsStatsApiHandler::exec(const model::command& command, const command_access& access)
{
    station_report_input in;
    in.data = command.data.object();
    const QList<client_model>& scope = access.scope;
    const bool admin = has_admin(scope);
    in.bs_ids = params::id_list(in.data, QStringLiteral("bs_ids"));
    const std::vector<int> dev_ids = params::id_list(in.data, QStringLiteral("dev_ids"));
    in.hours = params::int_if_present(in.data, QStringLiteral("hours"), 24);
    // For a non-admin, 24 hours with one station id passes, but 24 hours with no id or with two
    // ids throws.
    if (!admin && in.hours > kUserMaxHours && in.bs_ids.size() != 1)
        throw MessageException("Non-admins are allowed a maximum of 2 hours");

    const auto uplinks = connection->database()->CreateUltrRepository(scope);
    // A user reads copies only when they are needed: for named devices or the whitelist.
    std::vector<EntryType> kinds{EntryType::UL_Copy, EntryType::UL_Uniq};
    if (!admin && dev_ids.empty() && !params::present(in.data, QStringLiteral("whitelist")))
        kinds = {EntryType::UL_Uniq};
    // Read once, so both ends of the period come from the same instant.
    const QDateTime end = tarvex::Clock::nowUtc();
    const QDateTime start = periodStart(end, in.hours);

    // Declared outside the block because the report needs it after the uplinks have been freed.
    modem_stats stats;
    {
        const std::vector<ultr_model> messages =
            uplinks->GetMessages(start, end, dev_ids, in.bs_ids, kinds, kMaxUplinks, false, false);
        // A full result cannot be told from one cut off at the limit, so exactly kMaxUplinks rows
        // are refused too.
        if (messages.size() >= size_t(kMaxUplinks))
            throw MessageException("Too many messages, request truncated");
        in.total_uplinks = int(messages.size());
        in.uniq_uplinks = fill_unique_modems(messages, stats);
    }  // the uplinks are not needed any more

    const std::vector<report_device> devices = fetchDevicesInSlices(*engine, stats.keys(), engine_wait);
    return build_report(devices, in, stats);
}

// Ids the engine does not hold are left out, so the result may be shorter than modem_ids. With 250
// ids and a per_call of 100 the slices hold 100, 100 and 50 ids; an empty list makes no request.
// per_call must be positive, or the loop would not advance.
std::vector<report_device> BsStatsApiHandler::fetchDevicesInSlices(VantriMan& engine, const QList<quint32>& modem_ids,
                                                                   std::chrono::milliseconds wait, int per_call)
{
    std::vector<report_device> all;
    all.reserve(size_t(modem_ids.size()));
    VantriMan* e = &engine;
    for (int first = 0; first < modem_ids.size(); first += per_call) {
        const QList<quint32> ids = modem_ids.mid(first, per_call);
        // Made and first written here, so that the engine thread only fills records in place.
        std::vector<report_device> slice(size_t(ids.size()));
        // Each slice is one engine request: uplinks and other requests run between them.
        slice = engine_access::call(
            engine.engineMailbox(),
            [e, ids, slice = std::move(slice)]() mutable {
                // Both the number of records filled and the next free slot: of three ids with the
                // second unknown, slots 0 and 1 are filled and the vector is cut to 2.
                size_t held = 0;
                for (quint32 id : ids)
                    if (const std::shared_ptr<VantriDev> d = e->findDevice(id))
                        slice[held++] = report_view(d->model());
                slice.resize(held);
                // slice is a capture, not a local variable, so a plain return would copy it.
                return std::move(slice);
            },
            wait);
        std::move(slice.begin(), slice.end(), std::back_inserter(all));
    }
    return all;
}
