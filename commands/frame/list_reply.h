#pragma once
// A reply that lists rows, bounded before it is built, the same way for every list command:
// storage is asked for at most one row more than a reply of the maximum size can hold
// (counted with the shortest row that can be written), more rows than that are refused from
// their number alone, and the rows are measured one by one as they are made, before any
// JSON text of the reply exists. A reply that cannot fit is refused with reply_size's
// "Reply too large" error as soon as its rows pass the maximum, so a refused request holds
// no more than an answered one may (the rows that fitted and one more row), and a text of
// many escaped bytes is never written out to learn its size. A maximum of 0 bounds nothing.
// The server's room for replies not read or written yet may be less than the maximum (reply_room.h):
// the rows are then counted against the room left and take it as they are written, and a
// reply past it is refused with reply_room_full in the same way. The rows read for a reply
// count there too, with its text, until they are written (hold_rows).
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <memory>
#include <optional>

#include "command_services.h"

class reply_room;

namespace list_reply {

// The bound of one reply: the most bytes it may take (0: no most), and, over HTTP, the room the
// server has left for it, which may be less. Built from a number where no room plays a part.
class bound {
public:
    bound(qint64 max_bytes = 0, std::shared_ptr<reply_room> room = nullptr);
    qint64 max_bytes() const { return max_; }
    bool bounds_nothing() const { return max_ <= 0 && !room_; }
    // The most the reply may take now: its most, or the room left when that is less.
    qint64 now() const;
    // Throws "Reply too large" when `rows` rows written as a compact array of `written_bytes`
    // would not fit in the most, reply_room_full when they find no room beside `besides` bytes
    // the reply holds apart from its text (the rows read for it); takes the room otherwise.
    void ensure_fits(qint64 rows, qint64 written_bytes, qint64 besides = 0) const;
    // Takes the room for `bytes` the reply holds while it is made (rows read, text written), or
    // throws reply_room_full. Nothing without a room.
    void hold_or_refuse(qint64 bytes) const;
    // Takes the room for a reply of `written_bytes` when there is some; false otherwise.
    bool holds(qint64 written_bytes) const;
    // Refuses a reply of more than `most` rows, `most` counted against now(): reply_room_full
    // when the room left made it fewer than the most would allow, else "Reply too large".
    [[noreturn]] void refuse_rows(qint64 most) const;

private:
    qint64 max_;
    std::shared_ptr<reply_room> room_;
};

// The bound of a reply for the API that builds the handler: one broker message, or an HTTP
// reply (HTTP_MAX_REPLY_BYTES, and the request's room), which is held whole in memory before it
// is written too. The rows of both are counted compact: an HTTP reply goes out indented, never
// shorter, and the HTTP API refuses one whose indented text would pass the bound before it
// writes it.
bound limit_for(const command_services& s);
// The bound of a broker reply, for a handler built without services.
qint64 broker_limit();

// The most rows a reply within `max_bytes` (as it stands now) can hold when no row is written
// shorter than `shortest_row` (its shape with every optional key left out) and `around` bytes
// of the reply lie outside the array and its brackets. None when `max_bytes` bounds nothing.
std::optional<qint64> most_rows(const QJsonObject& shortest_row, const bound& max_bytes, qint64 around = 0);
// The same for rows that are plain values no shorter than `shortest_value` bytes.
std::optional<qint64> most_values(qint64 shortest_value, const bound& max_bytes, qint64 around = 0);

// How many rows to read: one past `most` (so that a reply of too many rows is seen without
// reading the rest), or `asked` when that is fewer. `asked` none: no limit asked for.
std::optional<qint64> rows_to_read(std::optional<qint64> asked, std::optional<qint64> most);

// The page to ask storage for in the device and station lists, where a limit of 0 lifts the
// limit and the offset with it, and a negative limit lifts only the limit (SQLite's rule).
// When every row storage returns is listed (`every_row_listed`: the handler drops none),
// at most one row past `most` is read; otherwise the page as asked, judged once filtered.
struct page {
    int limit;
    int offset;
};
page page_to_read(int limit, int offset, std::optional<qint64> most, bool every_row_listed);

// Refuses (bound::refuse_rows) when `rows` is above `most`.
void refuse_past(qint64 rows, std::optional<qint64> most, const bound& max_bytes);

// Collects the rows of one JSON array, measuring each as it is appended.
class bounded_array {
public:
    // `around`: the bytes of the reply outside this array and its brackets (the object that
    // holds it).
    explicit bounded_array(bound max_bytes, qint64 around = 0);

    // Throws the "Reply too large" error (or reply_room_full), keeping nothing of `row`, when
    // the array written with it would not fit.
    void append(const QJsonValue& row);
    // The rows read for the reply and not written yet hold `bytes` (row_memory.h): they count
    // with the array in the room from now on; reply_room_full when they find none.
    void hold_rows(qint64 bytes);
    qint64 size() const { return rows.size(); }
    QJsonArray take() { return std::move(rows); }

private:
    QJsonArray rows;
    bound max_bytes;
    qint64 written;
    qint64 rows_held = 0;
};

// The same for rows already written as compact JSON text (a long list written without the
// document model): the array's text is made as the rows come.
class written_array {
public:
    explicit written_array(bound max_bytes, qint64 around = 0);

    void append(const QByteArray& row);
    // As bounded_array::hold_rows.
    void hold_rows(qint64 bytes);
    qint64 size() const { return rows; }
    // The array's compact text, brackets included.
    QByteArray take();

private:
    QByteArray text;
    qint64 rows = 0;
    bound max_bytes;
    qint64 written;
    qint64 rows_held = 0;
};

// Refuses a reply already made (a report of many parts) whose written form would not fit.
void ensure_fits(const QJsonObject& reply, qint64 parts, const bound& max_bytes);

} // namespace list_reply
