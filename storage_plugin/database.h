#pragma once
// The connection wrapper: one SQLite connection of a storage instance, shared (through
// std::shared_ptr) by the storage object, its repositories and its backuper, and closed
// when the last of them lets go. It offers the statement services every repository uses:
// prepare, step (waiting out locks), bind and typed row reads.
// Prepared statements are kept per connection and lent out again for the same text: parsing
// a statement costs more than running most of them. A lent statement goes back reset, with
// its bindings cleared; one text used twice at once gets a second, unkept statement.
#include <sqlite3.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "exceptions.h"

class client_scopes;

class database {
public:
    // A prepared statement; releasing it gives a kept statement back to its connection and
    // finalizes any other.
    struct finalizer {
        const database* owner = nullptr;
        void operator()(sqlite3_stmt* st) const;
    };
    using query = std::unique_ptr<sqlite3_stmt, finalizer>;

    explicit database(std::string path);
    virtual ~database();
    database(const database&) = delete;
    database& operator=(const database&) = delete;

    // Opens the connection read-write, in serialized mode with URI names enabled, through the
    // layer that gathers journal writes. With `create`, a missing file is created (mode 0600);
    // without, a missing file fails the open, and so does one attached later on this
    // connection. Its close never writes a file's write-ahead log into the file. Returns the
    // engine's result code.
    int open(bool create = true);
    // Creates a missing plain file for the owner only (0600); URIs are left to the engine.
    static void create_private_file(const std::string& path);
    // Installs busy_handler, enables foreign keys, makes the main file's commits durable and
    // sizes the page cache; false when foreign keys or the durable level are refused.
    bool configure();
    // A commit on `schema` returns only once it survives a power cut (see database.cpp);
    // false when the engine refuses the setting.
    bool make_commits_durable(const QString& schema) const;
    // What keeps `schema` from that level on this connection, read back from the engine
    // (synchronous EXTRA, and a rollback journal that is deleted at commit unless
    // `journal_in_memory`, which the shared in-memory database has); empty when it is there.
    QString durable_level_problem(const QString& schema, bool journal_in_memory = false) const;

    // Waits until a lock is lowered in this process, at most 1 ms for each of the first ten
    // tries and 10 ms for each after them, and asks for a retry until busy_patience_ms have
    // passed since the first try of the statement (on the monotonic clock); gives up then.
    static int busy_handler(void* self, int count);

    // Prepares `sql` (UTF-8), or lends the statement kept for that text; a null query when
    // the engine refuses it.
    query prepare(const QString& sql) const;
    // Statements kept at most; the least recently used idle one makes room.
    static constexpr std::size_t kept_statements_max = 64;
    // Steps once. A table locked by another connection of the shared in-memory database is
    // waited for (10 ms between tries, up to 500 tries) instead of failing at once; call
    // it only before the first row has been read.
    int step(sqlite3_stmt* st) const;
    // Prepares, steps once and finalizes; true when the step gave a row or completion.
    bool exec(const QString& sql) const;
    // The engine's text of the last failure, or the file layer's when it refused a -wal.
    QString errmsg() const;
    // The engine's extended result code of the connection's last failure.
    int errcode() const;
    // The failure of `statement` as it crosses the plugin boundary: the statement (or a text
    // naming the operation), the engine's text and the kind of the failure (kind_of).
    db_general_error failure(const QString& statement) const;
    // What a failure with the engine's (extended) result `code` says of the rows: refused for
    // what they hold only for a constraint (a trigger's RAISE among them), a datatype mismatch or
    // a value too big; every other result is a condition of storage's own (a table gone with its
    // file, not a database, I/O, full, read-only, busy, locked, cannot open, corrupt, ...).
    static storage_failure kind_of(int code);

    // Steps `st` to its end, appending one tuple per row. False at once when a row has
    // another column count than the tuple, or when a step fails.
    template <class... T>
    static bool get_rows_typed(sqlite3_stmt* st, std::list<std::tuple<std::optional<T>...>>& rows,
                               const database* db = nullptr);
    // The same, handing each row to `take` as it is read, so that a large result is turned
    // into its final form without a second copy of it.
    template <class... T, class F>
    static bool for_each_row_typed(sqlite3_stmt* st, F&& take, const database* db = nullptr);

    // Sets `out` only when the column's storage class fits the type.
    static void fetch(sqlite3_stmt* st, std::optional<int>& out, int col);
    static void fetch(sqlite3_stmt* st, std::optional<qint64>& out, int col);
    static void fetch(sqlite3_stmt* st, std::optional<double>& out, int col);
    static void fetch(sqlite3_stmt* st, std::optional<QString>& out, int col);
    static void fetch(sqlite3_stmt* st, std::optional<std::string>& out, int col);
    static void fetch(sqlite3_stmt* st, std::optional<QByteArray>& out, int col);

    // The clients kept for API keys of this connection's file (client_scopes.h); null when the
    // file is not a plain file, or before the open.
    client_scopes* keyScopes() const { return scopes_.get(); }

    sqlite3* handle = nullptr;
    std::string path;
    // How long the busy handler lets a statement wait for another connection's lock.
    qint64 busy_patience_ms = 5000;

private:
    // The engine's report of a row changed on this connection: a change of the clients table
    // opens a change of the kept keys.
    static void rowChanged(void* self, int operation, const char* schema, const char* table, sqlite3_int64 row);
    // Ends that change once the connection's transaction has ended.
    void settleClientsChange() const;

    std::shared_ptr<client_scopes> scopes_;
    mutable std::atomic<bool> clients_changing_{false};

    // When the statement the busy handler waits for first found the lock taken.
    qint64 busy_since_ms = 0;

    struct kept_statement {
        sqlite3_stmt* statement = nullptr;
        bool lent = false;
        std::uint64_t last_use = 0;
    };
    sqlite3_stmt* lend_kept(const std::string& text) const;
    bool give_back(sqlite3_stmt* st) const;
    void finalize_kept();

    mutable std::mutex kept_mutex_;
    mutable std::unordered_map<std::string, kept_statement> kept_;
    // The same statements by handle, for their return after each use.
    mutable std::unordered_map<sqlite3_stmt*, kept_statement*> kept_by_handle_;
    mutable std::uint64_t use_counter_ = 0;

    template <class... T, std::size_t... I>
    static void read_row(sqlite3_stmt* st, std::tuple<std::optional<T>...>& row, std::index_sequence<I...>)
    {
        (fetch(st, std::get<I>(row), static_cast<int>(I)), ...);
    }
};

// Binding of one value; every integer is bound as 32 bits (an unsigned value above
// 2147483647 becomes the negative number with the same bits), except qint64 and times.
bool bind_value(sqlite3_stmt* st, int index, const QString& v);
// Text that is UTF-8 already, bound as TEXT (a plain QByteArray is bound as a BLOB).
struct utf8_text {
    QByteArray bytes;
};
bool bind_value(sqlite3_stmt* st, int index, const utf8_text& v);
// UTF-8 text, or a blob, bound without a copy: the bytes must stay in place until the
// statement has stepped and is bound again or given back (which clears its bindings).
struct borrowed_text {
    const QByteArray& bytes;
};
struct borrowed_blob {
    const QByteArray& bytes;
};
bool bind_value(sqlite3_stmt* st, int index, const borrowed_text& v);
bool bind_value(sqlite3_stmt* st, int index, const borrowed_blob& blob);
bool bind_value(sqlite3_stmt* st, int index, const std::string& v);
bool bind_value(sqlite3_stmt* st, int index, const QByteArray& blob);
bool bind_value(sqlite3_stmt* st, int index, qint64 v);
bool bind_value(sqlite3_stmt* st, int index, double v);
// Unix seconds as a 64-bit integer; an invalid time is -1.
bool bind_value(sqlite3_stmt* st, int index, const QDateTime& t);
template <class T, std::enable_if_t<(std::is_integral<T>::value || std::is_enum<T>::value)
                                        && !std::is_same<T, qint64>::value && !std::is_same<T, bool>::value,
                                    int> = 0>
bool bind_value(sqlite3_stmt* st, int index, T v)
{
    return sqlite3_bind_int(st, index, static_cast<int>(static_cast<std::int64_t>(v))) == SQLITE_OK;
}
inline bool bind_value(sqlite3_stmt* st, int index, bool v)
{
    return sqlite3_bind_int(st, index, v ? 1 : 0) == SQLITE_OK;
}

// Binds the values to the parameters first, first+1, ...; stops at the first failure.
template <class... T>
struct bind_struct {
    static bool f(sqlite3_stmt* st, int first, const T&... values)
    {
        int index = first;
        bool ok = true;
        ((ok = ok && bind_value(st, index++, values)), ...);
        return ok;
    }
};

// Unix seconds of a stored time column. Negative values are the 32-bit form older
// writers used (an invalid time reads back as all ones, as it always has).
QDateTime time_from_column(qint64 seconds);
// Unix seconds to store; -1 for an invalid time.
qint64 time_to_column(const QDateTime& t);

// ---- templates ----

template <class... T>
bool database::get_rows_typed(sqlite3_stmt* st, std::list<std::tuple<std::optional<T>...>>& rows,
                              const database* db)
{
    return for_each_row_typed<T...>(
        st, [&rows](std::tuple<std::optional<T>...>&& row) { rows.push_back(std::move(row)); }, db);
}

template <class... T, class F>
bool database::for_each_row_typed(sqlite3_stmt* st, F&& take, const database* db)
{
    bool first = true;
    for (;;) {
        const int rc = (first && db) ? db->step(st) : sqlite3_step(st);
        first = false;
        if (rc == SQLITE_DONE)
            return true;
        if (rc != SQLITE_ROW)
            return false;
        if (sqlite3_column_count(st) != static_cast<int>(sizeof...(T)))
            return false;
        std::tuple<std::optional<T>...> row;
        read_row<T...>(st, row, std::index_sequence_for<T...>());
        take(std::move(row));
    }
}
