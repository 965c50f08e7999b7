/*
 * Keeps a list reply within its size limit and the server's room in three steps. Before reading,
 * most_values turns the bytes available into a row count, and rows_to_read or page_to_read asks
 * for one row beyond it. After reading, refuse_past rejects that extra row. The array classes then
 * measure each row as it is appended, through a bound that checks the fixed limit and the room.
 */
#include "list_reply.h"

#include <algorithm>
#include <climits>

#include "json_written_size.h"
#include "reply_room.h"
#include "reply_size_limit.h"

namespace list_reply {

bound::bound(qint64 max_bytes, std::shared_ptr<reply_room> room) : max_(max_bytes), room_(std::move(room)) {}

// With a limit of 1000 and 400 bytes of room left this gives 400; with a limit of 0 the room alone
// counts.
qint64 bound::now() const
{
    if (!room_)
        return max_;
    const qint64 left = room_->left();
    return max_ > 0 ? qMin(max_, left) : left;
}

// The fixed limit is checked first and on the text alone, so a reply too large for it throws
// before any room is taken.
void bound::ensure_fits(qint64 rows, qint64 written_bytes, qint64 besides) const
{
    if (max_ > 0)
        reply_size::ensure_fits(rows, written_bytes, max_);
    hold_or_refuse(written_bytes + besides);
}

// Callers pass the reply's whole total so far, not the increase since the last call.
void bound::hold_or_refuse(qint64 bytes) const
{
    if (room_)
        room_->hold_or_refuse(bytes + reply_size::kEnvelopeBytes);
}

// Up to kAlwaysFits, envelope included, the answer is true without asking the room, so nothing is
// taken from it.
bool bound::holds(qint64 written_bytes) const
{
    const qint64 bytes = written_bytes + reply_size::kEnvelopeBytes;
    return bytes <= reply_room::kAlwaysFits || !room_ || room_->hold(bytes);
}

void bound::refuse_rows(qint64 most) const
{
    if (room_ && (max_ <= 0 || room_->left() < max_))
        throw reply_room_full(room_->why_no_room());
    reply_size::refuse_rows(most, max_);
}

qint64 broker_limit()
{
    return reply_size::max_message_bytes();
}

bound limit_for(const command_services& s)
{
    // Over HTTP no handler sees a connection. Rows are counted in their compact form, which no
    // indented reply is shorter than; the HTTP API measures the reply as sent before writing it.
    if (s.connection)
        return bound(broker_limit(), s.reply_room_left);
    return bound(reply_size::http_max_reply_bytes(), s.reply_room_left);
}

std::optional<qint64> most_values(qint64 shortest_value, const bound& max_bytes, qint64 around)
{
    const qint64 now = max_bytes.now();
    if (now <= 0)
        return std::nullopt;
    // Each row counted with the comma after it; reply_size counts the brackets.
    return reply_size::most_rows(shortest_value + 1, now - around);
}

std::optional<qint64> most_rows(const QJsonObject& shortest_row, const bound& max_bytes, qint64 around)
{
    return most_values(json_size::shortest_of_shape(shortest_row), max_bytes, around);
}

// With most 100, asking for 500 rows or for no limit reads 101, while asking for 50 reads 50.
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
        // The value is present because most is set; capping at INT_MAX comes before the narrowing
        // to int, which could otherwise change the number.
        p.limit = int(std::min<qint64>(*rows_to_read(asked, most), INT_MAX));
    }
    return p;
}

void refuse_past(qint64 rows, std::optional<qint64> most, const bound& max_bytes)
{
    if (most && rows > *most)
        max_bytes.refuse_rows(*most);
}

bounded_array::bounded_array(bound max_bytes_, qint64 around) : max_bytes(std::move(max_bytes_)), written(around + 2)
{
}

void bounded_array::append(const QJsonValue& row)
{
    if (!max_bytes.bounds_nothing()) {
        // The 2 bytes of brackets are already in written: with around 10, rows of 5 and 7 bytes
        // take it from 12 to 17, then to 25 with the comma.
        const qint64 with = written + json_size::compact(row) + (rows.isEmpty() ? 0 : 1);
        max_bytes.ensure_fits(rows.size() + 1, with, rows_held);
        written = with;
    }
    rows.append(row);
}

void bounded_array::hold_rows(qint64 bytes)
{
    // Replaces the earlier figure rather than adding to it, so pass the full size of the rows
    // held.
    rows_held = bytes;
    max_bytes.hold_or_refuse(written + rows_held);
}

written_array::written_array(bound max_bytes_, qint64 around)
    : text(QByteArrayLiteral("[")), max_bytes(std::move(max_bytes_)), written(around + 2)
{
}

// The check comes before any change, so a refused row leaves the text and the counts as they were.
void written_array::append(const QByteArray& row)
{
    const qint64 with = written + row.size() + (rows == 0 ? 0 : 1);
    max_bytes.ensure_fits(rows + 1, with, rows_held);
    written = with;
    if (rows > 0)
        text += ',';
    text += row;
    ++rows;
}

void written_array::hold_rows(qint64 bytes)
{
    rows_held = bytes;
    max_bytes.hold_or_refuse(written + rows_held);
}

// Call once, after the last append: it closes the array and moves the text out. No rows gives
// "[]".
QByteArray written_array::take()
{
    text += ']';
    return std::move(text);
}

void ensure_fits(const QJsonObject& reply, qint64 parts, const bound& max_bytes)
{
    if (!max_bytes.bounds_nothing())
        max_bytes.ensure_fits(parts, json_size::compact(reply));
}

} // namespace list_reply
