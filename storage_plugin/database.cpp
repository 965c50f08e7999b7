#include "database.h"

#include "client_scopes.h"
#include "coalescing_vfs.h"
#include "clock.h"
#include "lock_releases.h"
#include "wal_access.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

void sleep_ms(long ms)
{
    timespec wait{0, ms * 1000 * 1000};
    timespec rest{};
    while (nanosleep(&wait, &rest) == -1 && errno == EINTR)
        wait = rest;
}

void sleep_10ms()
{
    sleep_ms(10);
}

// The busy handler's first tries wait this long each, the rest 10 ms.
const int short_waits = 10;

bool is_locked(int rc)
{
    return (rc & 0xff) == SQLITE_LOCKED;
}

const int max_lock_retries = 500;

// The page cache of a connection, in KiB.
const int page_cache_kib = 64 * 1024;

} // namespace

database::database(std::string p) : path(std::move(p)) {}

database::~database()
{
    finalize_kept();
    if (handle)
        sqlite3_close(handle);
    handle = nullptr;
    // The close rolled back whatever was open.
    if (clients_changing_.exchange(false))
        scopes_->changed();
}

// Device keys live in these files: a file that does not exist yet is created for the
// owner only before the engine opens it (the engine gives its journals the same mode).
void database::create_private_file(const std::string& path)
{
    if (path.empty() || path.rfind("file:", 0) == 0 || path == ":memory:")
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

int database::open(bool create)
{
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
    if (create) {
        create_private_file(path);
        flags |= SQLITE_OPEN_CREATE;
    }
    // ATTACH opens with these flags too, so a connection that may not create its main file
    // does not create its message file either.
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, coalescing_vfs::name());
    // A file found in WAL mode that this connection refused or did not convert keeps its log
    // as it is: the engine would otherwise write the log into the file at the close.
    if (rc == SQLITE_OK)
        sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (rc == SQLITE_OK) {
        scopes_ = client_scopes::of_file(path);
        if (scopes_)
            sqlite3_update_hook(handle, &database::rowChanged, this);
    }
    return rc;
}

bool database::configure()
{
    // First: the level pragma reads the schema, and a lock another connection holds at that
    // moment (a commit under way) would fail it at once and leave this connection at the
    // engine's default level for good.
    sqlite3_busy_handler(handle, &database::busy_handler, this);
    if (!exec(QStringLiteral("PRAGMA foreign_keys = ON;")))
        return false;
    if (!make_commits_durable(QStringLiteral("main")))
        return false;
    // Every uplink adds an entry at a scattered place in each messages index; with the
    // engine's default 2 MB the interior pages of those indexes no longer fit from about a
    // million rows on, and each insert reads its path down again from the file. The cache
    // is filled only as pages are used. Without it the connection is slower, not less safe.
    exec(QStringLiteral("PRAGMA cache_size = -%1").arg(page_cache_kib));
    return true;
}

// With the rollback journal, a commit is the journal's unlink. At the engine's default
// (synchronous FULL) nothing syncs the directory after it, so a power cut before the next
// transaction can bring the journal back, and the next open rolls back a commit whose
// messages were acknowledged. EXTRA syncs the directory after the unlink: one more sync per
// commit, none per row (the file layer empties the journal instead, and syncs that:
// emptied_journals.h). The level is per file: an attached message file needs it as well.
bool database::make_commits_durable(const QString& schema) const
{
    return exec(QStringLiteral("PRAGMA %1.synchronous = EXTRA").arg(schema));
}

QString database::durable_level_problem(const QString& schema, bool journal_in_memory) const
{
    const auto read = [this](const QString& pragma, QString* value) {
        query q = prepare(pragma);
        if (!q)
            return false;
        const int rc = step(q.get());
        if (rc != SQLITE_ROW)
            return false;
        *value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0)));
        return true;
    };
    QString synchronous;
    QString journal;
    if (!read(QStringLiteral("PRAGMA %1.synchronous").arg(schema), &synchronous)
        || !read(QStringLiteral("PRAGMA %1.journal_mode").arg(schema), &journal))
        return QStringLiteral("its level cannot be read back (%1)").arg(errmsg());
    const QString expected_journal = journal_in_memory ? QStringLiteral("memory") : QStringLiteral("delete");
    if (synchronous == QLatin1String("3") && journal.compare(expected_journal, Qt::CaseInsensitive) == 0)
        return QString();
    return QStringLiteral("%1 is at synchronous=%2 with journal mode %3, not at synchronous=3 (EXTRA) with journal "
                          "mode %4")
        .arg(schema, synchronous, journal, expected_journal);
}

int database::busy_handler(void* self, int count)
{
    database* db = static_cast<database*>(self);
    const qint64 now_ms = tarvex::Clock::monotonicMs();
    if (count == 0)
        db->busy_since_ms = now_ms;
    else if (now_ms - db->busy_since_ms >= db->busy_patience_ms)
        return 0;
    // A commit holds the file for a few milliseconds: a reader behind it, or a writer whose
    // pending lock keeps every new reader out while it waits for the last one, tries again as
    // soon as a lock is lowered here; a lock of another process is tried at this pace.
    lock_releases::waitAfterTry(std::chrono::milliseconds(count < short_waits ? 1 : 10));
    return 1;
}

void database::finalizer::operator()(sqlite3_stmt* st) const
{
    if (!owner || !owner->give_back(st))
        sqlite3_finalize(st);
}

database::query database::prepare(const QString& sql) const
{
    const QByteArray text = sql.toUtf8();
    const std::string key(text.constData(), static_cast<std::size_t>(text.size()));
    if (sqlite3_stmt* kept = lend_kept(key))
        return query(kept, finalizer{this});

    sqlite3_stmt* st = nullptr;
    const unsigned flags = SQLITE_PREPARE_PERSISTENT;
    int rc = sqlite3_prepare_v3(handle, text.constData(), text.size() + 1, flags, &st, nullptr);
    // The schema of the shared in-memory database can be locked by a writer for a moment.
    for (int tries = 0; is_locked(rc) && tries < max_lock_retries; ++tries) {
        sleep_10ms();
        rc = sqlite3_prepare_v3(handle, text.constData(), text.size() + 1, flags, &st, nullptr);
    }
    if (rc != SQLITE_OK || !st) {
        sqlite3_finalize(st);
        return query();
    }

    std::lock_guard<std::mutex> lock(kept_mutex_);
    auto found = kept_.find(key);
    if (found != kept_.end())
        return query(st, finalizer{}); // the kept one is lent: this one lives for this use only
    if (kept_.size() >= kept_statements_max) {
        auto oldest = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (!it->second.lent && (oldest == kept_.end() || it->second.last_use < oldest->second.last_use))
                oldest = it;
        if (oldest == kept_.end())
            return query(st, finalizer{});
        kept_by_handle_.erase(oldest->second.statement);
        sqlite3_finalize(oldest->second.statement);
        kept_.erase(oldest);
    }
    kept_statement& kept = kept_.emplace(key, kept_statement{st, true, ++use_counter_}).first->second;
    kept_by_handle_.emplace(st, &kept);
    return query(st, finalizer{this});
}

sqlite3_stmt* database::lend_kept(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(kept_mutex_);
    auto found = kept_.find(text);
    if (found == kept_.end() || found->second.lent)
        return nullptr;
    found->second.lent = true;
    found->second.last_use = ++use_counter_;
    return found->second.statement;
}

bool database::give_back(sqlite3_stmt* st) const
{
    // Reset at once: a statement left stepping would hold its read lock. Still lent, it is
    // this caller's alone until it is marked free.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    std::lock_guard<std::mutex> lock(kept_mutex_);
    const auto found = kept_by_handle_.find(st);
    if (found == kept_by_handle_.end())
        return false;
    found->second->lent = false;
    return true;
}

void database::finalize_kept()
{
    std::lock_guard<std::mutex> lock(kept_mutex_);
    for (auto& entry : kept_)
        sqlite3_finalize(entry.second.statement);
    kept_.clear();
    kept_by_handle_.clear();
}

int database::step(sqlite3_stmt* st) const
{
    int rc = sqlite3_step(st);
    for (int tries = 0; is_locked(rc) && tries < max_lock_retries; ++tries) {
        sleep_10ms();
        sqlite3_reset(st);
        rc = sqlite3_step(st);
    }
    settleClientsChange();
    return rc;
}

void database::rowChanged(void* self, int, const char* schema, const char* table, sqlite3_int64)
{
    if (std::strcmp(table, "clients") != 0 || std::strcmp(schema, "main") != 0)
        return;
    auto* db = static_cast<database*>(self);
    if (!db->clients_changing_.exchange(true))
        db->scopes_->changing();
}

void database::settleClientsChange() const
{
    // Outside a BEGIN the connection is back in autocommit: the change was committed or
    // rolled back with the statement or transaction that made it.
    if (clients_changing_.load(std::memory_order_relaxed) && sqlite3_get_autocommit(handle)
        && clients_changing_.exchange(false))
        scopes_->changed();
}

bool database::exec(const QString& sql) const
{
    query q = prepare(sql);
    if (!q)
        return false;
    const int rc = step(q.get());
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

QString database::errmsg() const
{
    // The engine says "disk I/O error" when the file layer refused a -wal; the layer's text
    // names the files and what to do.
    if (errcode() == wal_access::refused)
        if (const QString refusal = wal_access::refusalOn(handle); !refusal.isEmpty())
            return refusal;
    return QString::fromUtf8(sqlite3_errmsg(handle));
}

int database::errcode() const
{
    return sqlite3_extended_errcode(handle);
}

db_general_error database::failure(const QString& statement) const
{
    return db_general_error(statement, errmsg(), kind_of(errcode()));
}

storage_failure database::kind_of(int code)
{
    // The primary result is the low byte of the extended one.
    switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG: return storage_failure::refused_rows;
    default: return storage_failure::condition;
    }
}

void database::fetch(sqlite3_stmt* st, std::optional<int>& out, int col)
{
    if (sqlite3_column_type(st, col) == SQLITE_INTEGER)
        out = sqlite3_column_int(st, col);
}

void database::fetch(sqlite3_stmt* st, std::optional<qint64>& out, int col)
{
    if (sqlite3_column_type(st, col) == SQLITE_INTEGER)
        out = sqlite3_column_int64(st, col);
}

void database::fetch(sqlite3_stmt* st, std::optional<double>& out, int col)
{
    if (sqlite3_column_type(st, col) == SQLITE_FLOAT)
        out = sqlite3_column_double(st, col);
}

void database::fetch(sqlite3_stmt* st, std::optional<QString>& out, int col)
{
    if (sqlite3_column_type(st, col) != SQLITE_TEXT)
        return;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    out = QString::fromUtf8(text, sqlite3_column_bytes(st, col));
}

void database::fetch(sqlite3_stmt* st, std::optional<std::string>& out, int col)
{
    if (sqlite3_column_type(st, col) != SQLITE_TEXT)
        return;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    out = std::string(text ? text : "");
}

void database::fetch(sqlite3_stmt* st, std::optional<QByteArray>& out, int col)
{
    const int type = sqlite3_column_type(st, col);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB)
        return;
    const void* blob = sqlite3_column_blob(st, col);
    if (!blob)
        return;
    out = QByteArray(static_cast<const char*>(blob), sqlite3_column_bytes(st, col));
}

bool bind_value(sqlite3_stmt* st, int index, const QString& v)
{
    const QByteArray utf8 = v.toUtf8();
    return sqlite3_bind_text(st, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool bind_value(sqlite3_stmt* st, int index, const utf8_text& v)
{
    return sqlite3_bind_text(st, index, v.bytes.constData(), v.bytes.size(), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool bind_value(sqlite3_stmt* st, int index, const borrowed_text& v)
{
    return sqlite3_bind_text(st, index, v.bytes.constData(), v.bytes.size(), SQLITE_STATIC) == SQLITE_OK;
}

bool bind_value(sqlite3_stmt* st, int index, const borrowed_blob& blob)
{
    if (blob.bytes.isEmpty())
        return sqlite3_bind_zeroblob(st, index, 0) == SQLITE_OK;
    return sqlite3_bind_blob(st, index, blob.bytes.constData(), blob.bytes.size(), SQLITE_STATIC) == SQLITE_OK;
}

bool bind_value(sqlite3_stmt* st, int index, const std::string& v)
{
    return sqlite3_bind_text(st, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool bind_value(sqlite3_stmt* st, int index, const QByteArray& blob)
{
    // An empty payload is a zero-length blob, not NULL (the payload columns are NOT NULL).
    if (blob.isEmpty())
        return sqlite3_bind_zeroblob(st, index, 0) == SQLITE_OK;
    return sqlite3_bind_blob(st, index, blob.constData(), blob.size(), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool bind_value(sqlite3_stmt* st, int index, qint64 v)
{
    return sqlite3_bind_int64(st, index, v) == SQLITE_OK;
}

bool bind_value(sqlite3_stmt* st, int index, double v)
{
    return sqlite3_bind_double(st, index, v) == SQLITE_OK;
}

bool bind_value(sqlite3_stmt* st, int index, const QDateTime& t)
{
    return sqlite3_bind_int64(st, index, time_to_column(t)) == SQLITE_OK;
}

QDateTime time_from_column(qint64 seconds)
{
    if (seconds < 0)
        seconds += (qint64(1) << 32);
    // Stored times are UTC; a UTC date-time is the same instant as a local one and costs no
    // time-zone lookup per row.
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

qint64 time_to_column(const QDateTime& t)
{
    return t.isValid() ? t.toSecsSinceEpoch() : -1;
}
