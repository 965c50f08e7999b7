#include "list_reply.h"

#include <algorithm>
#include <climits>

#include "json_written_size.h"
#include "reply_size_limit.h"

namespace list_reply {

qint64 broker_limit()
{
    return reply_size::max_message_bytes();
}

qint64 limit_for(const command_services& s)
{
    // Over HTTP no handler sees a connection. Rows are counted in their compact form, which no
    // indented reply is shorter than; the HTTP API measures the reply as sent before writing it.
    return s.connection ? broker_limit() : reply_size::http_max_reply_bytes();
}

std::optional<qint64> most_values(qint64 shortest_value, qint64 max_bytes, qint64 around)
{
    if (max_bytes <= 0)
        return std::nullopt;
    // Each row counted with the comma after it; reply_size counts the brackets.
    return reply_size::most_rows(shortest_value + 1, max_bytes - around);
}

std::optional<qint64> most_rows(const QJsonObject& shortest_row, qint64 max_bytes, qint64 around)
{
    return most_values(json_size::shortest_of_shape(shortest_row), max_bytes, around);
}

std::optional<qint64> rows_to_read(std::optional<qint64> asked, std::optional<qint64> most)
{
    if (!most)
        return asked;
    return asked ? std::min(*asked, *most + 1) : *most + 1;
}

page page_to_read(int limit, int offset, std::optional<qint64> most, bool every_row_listed)
{
    page p{limit, limit != 0 ? offset : 0};
    if (most && every_row_listed) {
        const std::optional<qint64> asked = limit > 0 ? std::optional<qint64>(limit) : std::nullopt;
        p.limit = int(std::min<qint64>(*rows_to_read(asked, most), INT_MAX));
    }
    return p;
}

void refuse_past(qint64 rows, std::optional<qint64> most, qint64 max_bytes)
{
    if (most && rows > *most)
        reply_size::refuse_rows(*most, max_bytes);
}

bounded_array::bounded_array(qint64 max_bytes_, qint64 around) : max_bytes(max_bytes_), written(around + 2)
{
}

void bounded_array::append(const QJsonValue& row)
{
    if (max_bytes > 0) {
        const qint64 with = written + json_size::compact(row) + (rows.isEmpty() ? 0 : 1);
        reply_size::ensure_fits(rows.size() + 1, with, max_bytes);
        written = with;
    }
    rows.append(row);
}

written_array::written_array(qint64 max_bytes_, qint64 around)
    : text(QByteArrayLiteral("[")), max_bytes(max_bytes_), written(around + 2)
{
}

void written_array::append(const QByteArray& row)
{
    const qint64 with = written + row.size() + (rows == 0 ? 0 : 1);
    if (max_bytes > 0)
        reply_size::ensure_fits(rows + 1, with, max_bytes);
    written = with;
    if (rows > 0)
        text += ',';
    text += row;
    ++rows;
}

QByteArray written_array::take()
{
    text += ']';
    return std::move(text);
}

void ensure_fits(const QJsonObject& reply, qint64 parts, qint64 max_bytes)
{
    if (max_bytes > 0)
        reply_size::ensure_fits(parts, json_size::compact(reply), max_bytes);
}

} // namespace list_reply
