#include "bs_stats_api_handler.h"

#include <QJsonObject>
#include <iterator>
#include <limits>

#include "client_scope.h"
#include "clock.h"
#include "command_params.h"
#include "engine_api.h"
#include "exceptions.h"
#include "idatabase.h"
#include "iultr_repository.h"
#include "list_reply.h"
#include "pooled_connection.h"

namespace {

constexpr int kUserMaxHours = 2;

// The start of a period of `hours` ending at `end`; never before the Unix epoch.
QDateTime periodStart(const QDateTime& end, int hours)
{
    const qint64 start = end.toSecsSinceEpoch() - qint64(hours) * 3600;
    return QDateTime::fromSecsSinceEpoch(qMax<qint64>(start, 0), Qt::UTC);
}

} // namespace

BsStatsApiHandler::BsStatsApiHandler(std::shared_ptr<EngineApi> door_, std::shared_ptr<pooled_connection> connection_,
                                     std::chrono::milliseconds engine_wait_, list_reply::bound reply_limit_)
    : door(std::move(door_)), connection(std::move(connection_)), engine_wait(engine_wait_),
      reply_limit(std::move(reply_limit_))
{
}

std::shared_ptr<BsStatsApiHandler> BsStatsApiHandler::create(const command_services& s)
{
    return std::make_shared<BsStatsApiHandler>(s.door, command_services::new_lease(), kEngineWait,
                                               list_reply::limit_for(s));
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
    if (!admin && in.hours > kUserMaxHours && in.bs_ids.size() != 1)
        throw MessageException("Non-admins are allowed a maximum of 2 hours");

    const auto uplinks = connection->database()->CreateUltrRepository(scope);
    // A user reads copies only when they are needed: for named devices or the whitelist.
    std::vector<EntryType> kinds{EntryType::UL_Copy, EntryType::UL_Uniq};
    if (!admin && dev_ids.empty() && !params::present(in.data, QStringLiteral("whitelist")))
        kinds = {EntryType::UL_Uniq};
    const QDateTime end = tarvex::Clock::nowUtc();
    const QDateTime start = periodStart(end, in.hours);

    modem_stats stats;
    {
        const std::vector<ultr_model> messages =
            uplinks->GetMessages(start, end, dev_ids, in.bs_ids, kinds, kMaxUplinks, false, false);
        if (messages.size() >= size_t(kMaxUplinks))
            throw MessageException("Too many messages, request truncated");
        in.total_uplinks = int(messages.size());
        in.uniq_uplinks = fill_unique_modems(messages, stats);
    }  // the uplinks are not needed any more

    const std::vector<report_device> devices = door->reportViews(stats.keys(), engine_wait, kDevicesPerEngineCall);
    const QJsonDocument report = build_report(devices, in, stats);
    // The report is measured before its text is written: its lists of modems and its
    // hardware types (texts that storage holds) are not bounded by anything else.
    list_reply::ensure_fits(report.object(), qint64(devices.size()), reply_limit);
    return report;
}
