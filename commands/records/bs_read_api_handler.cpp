/*
 * Answers a request for stations in one of three forms: full station objects, just their ids with
 * how many there are, or a bare count. exec reads one page through a repository bound to the
 * caller's scope, drops the stations its own filters reject, and only then chooses the form.
 * mostListed turns the reply limit into a row bound before storage is asked, and that same bound
 * serves twice: to size the read and to refuse a page that kept too many rows.
 */
#include "bs_read_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <climits>
#include <optional>

#include "command_params.h"
#include "ibs_repository.h"
#include "idatabase.h"
#include "json_man.h"
#include "json_written_size.h"
#include "logger.h"
#include "pooled_connection.h"
#include "row_memory.h"
#include "station_list_filters.h"

namespace {

// A station with every optional key left out and every list empty: no station object is
// written shorter than its shape.
QJsonObject shortestStationObject()
{
    bs_model s;
    s.sim_number.clear();
    s.rev_list.clear();
    s.ul_bitrates.clear();
    s.dl_bitrates.clear();
    s.ul_base_freqs.clear();
    s.dl_base_freqs.clear();
    return JSONMan::toJson<bs_model>(s);
}

// The bytes of {"stations": n, "x_ids": []} around its array, the array's brackets left out.
qint64 aroundIds(qint64 count)
{
    // For a count of 5 the compact text {"stations":5,"x_ids":[]} has 25 bytes, so 23 are
    // returned.
    return json_size::compact(
               QJsonObject{{QStringLiteral("stations"), count}, {QStringLiteral("x_ids"), QJsonArray()}})
        - 2;
}

} // namespace

BsReadApiHandler::BsReadApiHandler(std::shared_ptr<pooled_connection> connection_, logger& log_,
                                   list_reply::bound reply_limit_)
    : connection(std::move(connection_)), log(log_), reply_limit(std::move(reply_limit_))
{
}

std::shared_ptr<BsReadApiHandler> BsReadApiHandler::create(const command_services& s)
{
    return std::make_shared<BsReadApiHandler>(command_services::new_lease(), command_services::log(),
                                              list_reply::limit_for(s));
}

std::optional<qint64> BsReadApiHandler::mostListed(bool list, bool total) const
{
    // Built on the first call and shared by later requests, since the shortest shape does not
    // depend on the request.
    static const QJsonObject shortestStation = shortestStationObject();
    // The count is not known yet, so the frame is measured with INT_MAX, whose ten digits are the
    // widest an int count can take. Testing list first gives a request with both switches the
    // bound for ids.
    if (list)
        return list_reply::most_values(1, reply_limit, aroundIds(INT_MAX));
    if (total)
        return std::nullopt;
    return list_reply::most_rows(shortestStation, reply_limit);
}

QJsonDocument BsReadApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto stations = connection->database()->CreateBSRepository(access.scope);
    const bool total = params::switch_on(data, QStringLiteral("total"));
    const bool list = params::switch_on(data, QStringLiteral("list"));
    const int offset = params::int_if_present(data, QStringLiteral("offset"), 0);
    const int limit = params::int_if_present(data, QStringLiteral("limit"), kDefaultLimit);
    const auto status = OnlineStatusType(params::int_if_present(data, QStringLiteral("online_status"), 0));
    const std::vector<int> ids = params::id_list(data, QStringLiteral("bs_ids"));

    const station_list_filters filters(data, [this](quint32 bs_id, float metres) {
        log_operator(log, DEBUG) << QStringLiteral("Rabbit api man: GPSDistance for BS%1: %2").arg(bs_id).arg(metres);
    });
    const std::optional<qint64> most = mostListed(list, total);

    int count = 0;
    const list_reply::page asked = list_reply::page_to_read(limit, offset, most, filters.none());
    // Storage fills count only for total. The filters below never lower it, so a bare count
    // includes stations they would reject.
    std::vector<bs_model> page = stations->GetStations(ids, status, asked.limit, asked.offset, total ? &count : nullptr);
    page.erase(std::remove_if(page.begin(), page.end(), [&filters](const bs_model& s) { return !filters.keeps(s); }),
               page.end());
    // Stands after the erase because only the stations that passed the filters would be written.
    list_reply::refuse_past(qint64(page.size()), most, reply_limit);

    if (list) {
        // The page size is final here, so the frame is measured with the real count instead of
        // INT_MAX.
        list_reply::bounded_array keptIds(reply_limit, aroundIds(qint64(page.size())));
        keptIds.hold_rows(row_memory::of(page));
        for (const bs_model& s : page)
            keptIds.append(qint64(s.bs_id));
        // A braced list is evaluated left to right, so size() is read before take() hands the
        // array over.
        return QJsonDocument(
            QJsonObject{{QStringLiteral("stations"), int(keptIds.size())}, {QStringLiteral("x_ids"), keptIds.take()}});
    }
    // Reached only without list: when both switches are on, the ids are answered and count goes
    // unused.
    if (total)
        return QJsonDocument(QJsonObject{{QStringLiteral("stations"), count}});
    list_reply::bounded_array objects(reply_limit);
    objects.hold_rows(row_memory::of(page));
    for (const bs_model& s : page)
        objects.append(JSONMan::toJson<bs_model>(s));
    return QJsonDocument(objects.take());
}
