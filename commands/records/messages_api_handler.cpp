#include "messages_api_handler.h"

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>

#include "clock.h"
#include "command_params.h"
#include "entry_type.h"
#include "idatabase.h"
#include "iultr_repository.h"
#include "json_written_size.h"
#include "list_reply.h"
#include "pooled_connection.h"
#include "reply_size_limit.h"
#include "row_memory.h"
#include "stored_records_json.h"

namespace {

// Everything but the payload and the comment, written, with room to spare.
constexpr qint64 kFixedRowBytes = 400;

std::vector<EntryType> kindsAsked(const QJsonObject& data)
{
    std::vector<EntryType> kinds = params::enum_list<EntryType>(data, QStringLiteral("message_types"));
    if (kinds.empty())
        kinds.push_back(EntryType::ULAPP);
    return kinds;
}

// A negative limit reads as a huge unsigned one and is capped like it.
int limitAsked(const QJsonObject& data)
{
    const quint32 asked = quint32(params::int_or(data, QStringLiteral("limit"), MessagesApiHandler::kDefaultLimit));
    return int(asked > MessagesApiHandler::kMaxLimit ? MessagesApiHandler::kMaxLimit : asked);
}

// A JSON text escapes a character into at most six bytes.
qint64 writtenSizeBound(const ultr_model& m)
{
    return kFixedRowBytes + 2 * qint64(m.payload.size()) + 6 * qint64(m.comment.size());
}

// Counted, not written: a long comment of control bytes would be written six times its size.
qint64 writtenSize(const ultr_model& m)
{
    return json_size::compact(stored_message_json(m));
}

// No row is written shorter than one whose every number is 0, without payload or comment;
// its separator counted.
qint64 smallestWrittenRow()
{
    static const qint64 bytes = [] {
        ultr_model zero;
        zero.phy = static_cast<vantri_phy_channel_t>(0);
        zero.time_detected = zero.time_saved = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
        return writtenSize(zero) + 1;
    }();
    return bytes;
}

// The rows written as one compact array: the cheap bound first, the exact size only when
// the bound comes near the limit or finds no room. Nothing is kept of what is written here.
// The rows read take their room beside the text until the reply is made (row_memory.h).
void ensureRowsFit(const std::vector<ultr_model>& rows, const list_reply::bound& limit)
{
    const qint64 read = row_memory::of(rows);
    qint64 bound = 2;
    for (const ultr_model& m : rows)
        bound += writtenSizeBound(m) + 1;
    if (reply_size::fits(bound, limit.max_bytes()) && limit.holds(bound + read))
        return;
    qint64 written = rows.empty() ? 2 : qint64(rows.size()) + 1;
    for (const ultr_model& m : rows)
        written += writtenSize(m);
    limit.ensure_fits(qint64(rows.size()), written, read);
}

} // namespace

MessagesApiHandler::MessagesApiHandler(std::shared_ptr<pooled_connection> connection_,
                                       list_reply::bound reply_limit_)
    : connection(std::move(connection_)), reply_limit(std::move(reply_limit_))
{
}

std::shared_ptr<MessagesApiHandler> MessagesApiHandler::create(const command_services& s)
{
    return std::make_shared<MessagesApiHandler>(command_services::new_lease(), list_reply::limit_for(s));
}

QJsonDocument MessagesApiHandler::exec(const model::command& command, const command_access& access)
{
    const QJsonObject data = command.data.object();
    const auto messages = connection->database()->CreateUltrRepository(access.scope);
    const bool by_time_saved = params::int_if_present(data, QStringLiteral("time_saved"), 0) != 0;
    const int limit = limitAsked(data);
    const std::vector<EntryType> kinds = kindsAsked(data);
    const std::vector<int> stations = params::id_list(data, QStringLiteral("bs_ids"));
    const std::vector<int> devices = params::id_list(data, QStringLiteral("devices"));
    const QDateTime to = params::time_or(data, QStringLiteral("timeto"), tarvex::Clock::nowSecs());
    const QDateTime from = params::time_or(data, QStringLiteral("timefrom"), 0);

    // A reply with a limit is read one row past what could fit, and checked before it is built.
    const qint64 now = reply_limit.now();
    const qint64 most = now > 0 ? reply_size::most_rows(smallestWrittenRow(), now) : limit;
    const int read = int(std::min<qint64>(limit, most + 1));
    const std::vector<ultr_model> rows =
        messages->GetMessages(from, to, devices, stations, kinds, read, false, by_time_saved);
    if (now > 0) {
        if (qint64(rows.size()) > most)
            reply_limit.refuse_rows(most);
        ensureRowsFit(rows, reply_limit);
    }
    QJsonArray out;
    for (const ultr_model& m : rows)
        out.append(stored_message_json(m));
    return QJsonDocument(out);
}
