#include "opened_files.h"

#include <stdexcept>

#include "database.h"
#include "durability_limits.h"
#include "exceptions.h"
#include "message_hash.h"
#include "schema.h"
#include "commit_settling.h"
#include "foreign_journal.h"
#include "foreign_wal.h"
#include "stale_wal.h"

namespace {

const char* const shared_memory_target = "file::memory:?cache=shared";
const QString messages_db = QStringLiteral("messages_db");

// A later opening that finds `file` without `table`: the file was emptied or replaced under
// the running server.
db_create_error tableMissing(const QString& file, const QString& table)
{
    return db_create_error(QStringLiteral("%1 holds no %2 table: the file was emptied or replaced while the server "
                                          "runs, and a database is not created afresh in it")
                               .arg(file, table)
                               .toStdString());
}

// A file at the process's first opening that is no store of the plug-in's, `what` saying why.
db_create_error notAStoreFile(const QString& file, const QString& what)
{
    return db_create_error(QStringLiteral("%1 %2: it is not a store of this server, and none is made in it. The file "
                                          "is left as it is. Check the file named in SQLITE_CONNECTION, or move the "
                                          "file aside to start on an empty store")
                               .arg(file, what)
                               .toStdString());
}

// A new configured connection to the main file (see database::open for `create`). Without
// `create` the failure names the file.
std::shared_ptr<database> openConnection(const SQliteSettings& config, bool create)
{
    refuseStaleWal(config.database_file);
    if (create) {
        refuseForeignWalHeaders(config.database_file);
        refuseForeignJournal(config.database_file, QStringLiteral("radiomodems"));
    }
    auto connection = std::make_shared<database>(config.database_file.toUtf8().toStdString());
    if (connection->open(create) != SQLITE_OK) {
        if (create)
            throw db_create_error(connection->errmsg().toStdString());
        throw db_create_error(QStringLiteral("%1: %2 (a database file missing while the server runs is not created "
                                             "afresh)")
                                  .arg(config.database_file, connection->errmsg())
                                  .toStdString());
    }
    if (!connection->configure()) {
        if (create && (connection->errcode() & 0xff) == SQLITE_NOTADB)
            throw notAStoreFile(config.database_file,
                                QStringLiteral("cannot be read as a database (%1)").arg(connection->errmsg()));
        throw db_create_error(QStringLiteral("%1: the connection cannot be configured: %2")
                                  .arg(config.database_file, connection->errmsg())
                                  .toStdString());
    }
    register_message_hash(connection->handle);
    return connection;
}

// Throws db_create_error naming `file` unless `schema` holds `table`.
void requireTable(database& db, const QString& schema, const QString& table, const QString& file)
{
    database::query q =
        db.prepare(QStringLiteral("SELECT count(*) FROM %1.sqlite_master WHERE type='table' AND name=?").arg(schema));
    std::list<std::tuple<std::optional<int>>> rows;
    if (!q || !bind_value(q.get(), 1, table) || !database::get_rows_typed(q.get(), rows, &db))
        throw db_create_error(QStringLiteral("%1: %2").arg(file, db.errmsg()).toStdString());
    if (rows.empty() || std::get<0>(rows.front()).value_or(0) == 0)
        throw tableMissing(file, table);
}

// Runs one script in one transaction; a failure throws db_create_error when `fatal`.
void applyQuery(database& db, const QString& schema, const QString& script, bool fatal)
{
    if (!db.exec(QStringLiteral("BEGIN TRANSACTION")))
        throw db_create_error(db.errmsg().toStdString());
    const QStringList pieces = script.split(QLatin1Char(';'));
    for (const QString& piece : pieces) {
        QString statement = piece.trimmed();
        if (statement.isEmpty())
            continue;
        statement.replace(QStringLiteral("%1"), schema);
        if (db.exec(statement) || !fatal)
            continue;
        const std::string error = db.errmsg().toStdString();
        db.exec(QStringLiteral("ROLLBACK TRANSACTION"));
        throw db_create_error(error);
    }
    if (!db.exec(QStringLiteral("COMMIT TRANSACTION"))) {
        const std::string error = db.errmsg().toStdString();
        db.exec(QStringLiteral("ROLLBACK TRANSACTION"));
        throw db_create_error(error);
    }
}

// The schema script (errors fatal), then the migration script (errors skipped).
void createSchema(database& db, const QString& schema)
{
    applyQuery(db, schema, QString::fromLatin1(query2), true);
    applyQuery(db, schema, QString::fromLatin1(query3), false);
}

// The commit marker, and its column added since it first stood in a file.
void createMarker(database& db, const QString& schema, bool first)
{
    applyQuery(db, schema, QString::fromLatin1(marker_script), true);
    applyQuery(db, schema, QString::fromLatin1(marker_migration), false);
    if (first)
        CommitSettling::clearAbandonedMarks(db, schema);
}

// At the process's first opening, the schema is made only in a file that holds nothing: a file
// with pages and without `table` is another program's database (or no database at all), and
// the schema script would write a store into it. Refused, the file as it is.
void refuseForeignFile(database& db, const QString& schema, const QString& file, const QString& table)
{
    const QString unreadable = QStringLiteral("cannot be read as a database (%1)");
    qint64 pages = 0;
    {
        database::query q = db.prepare(QStringLiteral("PRAGMA %1.page_count").arg(schema));
        if (!q || db.step(q.get()) != SQLITE_ROW)
            throw notAStoreFile(file, unreadable.arg(db.errmsg()));
        pages = sqlite3_column_int64(q.get(), 0);
    }
    if (pages == 0)
        return;
    database::query q =
        db.prepare(QStringLiteral("SELECT count(*) FROM %1.sqlite_master WHERE type='table' AND name=?").arg(schema));
    std::list<std::tuple<std::optional<int>>> rows;
    if (!q || !bind_value(q.get(), 1, table) || !database::get_rows_typed(q.get(), rows, &db))
        throw notAStoreFile(file, unreadable.arg(db.errmsg()));
    if (rows.empty() || std::get<0>(rows.front()).value_or(0) == 0)
        throw notAStoreFile(file, QStringLiteral("holds a database without a %1 table").arg(table));
}

// A journal mode read from the engine, lower case; empty when it cannot be read.
QString journalMode(database& db, const QString& pragma)
{
    database::query q = db.prepare(pragma);
    if (!q || db.step(q.get()) != SQLITE_ROW)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0))).toLower();
}

// At the process's first opening a file is taken for a store only when it is one (it holds
// `table`, read through its log when it is in WAL mode) or holds nothing. A file another program
// left in write-ahead-log mode is converted to the rollback journal, whose commits are the ones
// the durable level is made of (the conversion writes what the log holds into the file first).
// The engine refuses while another connection holds the file in WAL; then the file is not used,
// and the line says how to convert it.
void takeAsStore(database& db, const QString& schema, const QString& file, const QString& table,
                 QStringList& warnings)
{
    const bool in_wal = journalMode(db, QStringLiteral("PRAGMA %1.journal_mode").arg(schema)) == QLatin1String("wal");
    if (in_wal)
        refuseForeignWalContent(db, schema, file, table);
    refuseForeignFile(db, schema, file, table);
    if (!in_wal)
        return;
    if (journalMode(db, QStringLiteral("PRAGMA %1.journal_mode=DELETE").arg(schema)) != QLatin1String("delete"))
        throw db_create_error(QStringLiteral("%1 is in WAL mode and cannot be converted to the rollback journal (%2): "
                                             "another process may hold it in WAL. Stop every program that uses it, "
                                             "then convert it: sqlite3 %1 'PRAGMA journal_mode=DELETE'")
                                  .arg(file, db.errmsg())
                                  .toStdString());
    warnings << QStringLiteral("%1 was in WAL mode: converted to the rollback journal (journal mode DELETE), "
                               "which acknowledged messages need to survive a power cut")
                    .arg(file);
}

void attachMessageDatabase(database& db, const QString& target, const SQliteSettings& settings, bool first)
{
    // The path is bound, never pasted into the statement.
    database::query q = db.prepare(QStringLiteral("ATTACH DATABASE ? AS messages_db"));
    if (!q || !bind_value(q.get(), 1, target))
        throw std::runtime_error(db.errmsg().toStdString());
    if (!settings.in_memory)
        refuseStaleWal(target);
    if (!settings.in_memory && first) {
        refuseForeignWalHeaders(target);
        refuseForeignJournal(target, QStringLiteral("messages"));
    }
    if (!settings.in_memory && first)
        database::create_private_file(target.toStdString()); // for the owner only, like the main file
    const int rc = db.step(q.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        if (first && (rc & 0xff) == SQLITE_NOTADB)
            throw notAStoreFile(target, QStringLiteral("cannot be read as a database (%1)").arg(db.errmsg()));
        if (first)
            throw std::runtime_error(db.errmsg().toStdString());
        throw std::runtime_error(QStringLiteral("%1: %2 (a message file missing while the server runs is not created "
                                                "afresh)")
                                     .arg(target, db.errmsg())
                                     .toStdString());
    }
    // An attached file starts at the engine's default level, whatever the main file's.
    if (!db.make_commits_durable(messages_db))
        throw std::runtime_error(db.errmsg().toStdString());
}

bool holdsMessagesTable(database& db)
{
    database::query q =
        db.prepare(QStringLiteral("SELECT name FROM messages_db.sqlite_master WHERE type='table' AND name='messages'"));
    if (!q)
        throw std::runtime_error(db.errmsg().toStdString());
    std::list<std::tuple<std::optional<QString>>> rows;
    if (!database::get_rows_typed(q.get(), rows, &db))
        throw std::runtime_error(db.errmsg().toStdString());
    return !rows.empty();
}

// Copies main.messages into the shared in-memory message database.
void loadMessagesToMemory(database& db)
{
    const QString statement = QStringLiteral("INSERT INTO messages_db.messages SELECT * FROM main.messages");
    if (!db.exec(statement))
        throw db_create_error(
            (QStringLiteral("Error with query: %1 error: ").arg(statement) + db.errmsg()).toStdString());
}

// Throws db_create_error naming the file when a schema of the connection is not at the durable
// level.
void verifyDurableLevel(const OpenedFiles& files, const SQliteSettings& settings)
{
    for (const QString& schema : schemasOf(files)) {
        const bool in_memory = schema != QLatin1String("main") && settings.in_memory;
        const QString problem = files.db->durable_level_problem(schema, in_memory);
        if (problem.isEmpty())
            continue;
        const QString file = schema == QLatin1String("main") ? settings.database_file : settings.ram_db_path;
        throw db_create_error(QStringLiteral("%1: not used, its commits would not be durable: %2")
                                  .arg(in_memory ? QStringLiteral("the in-memory message database") : file, problem)
                                  .toStdString());
    }
}

} // namespace

std::vector<QString> schemasOf(const OpenedFiles& files)
{
    std::vector<QString> names{QStringLiteral("main")};
    if (files.messages_schema == messages_db)
        names.push_back(messages_db);
    return names;
}

OpenedFiles openFiles(const SQliteSettings& settings, bool first)
{
    OpenedFiles files;
    files.db = openConnection(settings, first);
    database& db = *files.db;
    // Looked at before any script runs: the schema script would make the tables in a file of
    // another program's, or in one emptied or overwritten by another database under a running
    // server.
    if (first)
        takeAsStore(db, QStringLiteral("main"), settings.database_file, QStringLiteral("radiomodems"), files.warnings);
    else
        requireTable(db, QStringLiteral("main"), QStringLiteral("radiomodems"), settings.database_file);
    createSchema(db, QStringLiteral("main"));
    applyQuery(db, QStringLiteral("main"), QString::fromLatin1(server_state_script), true);
    createMarker(db, QStringLiteral("main"), first);
    files.messages_schema = QStringLiteral("main");

    const QString target = settings.in_memory ? QString::fromLatin1(shared_memory_target) : settings.ram_db_path;
    if (!target.isEmpty()) {
        attachMessageDatabase(db, target, settings, first);
        files.messages_schema = messages_db;
        if (first && !settings.in_memory)
            takeAsStore(db, messages_db, settings.ram_db_path, QStringLiteral("messages"), files.warnings);
        if (!holdsMessagesTable(db)) {
            // The shared in-memory database is empty whenever no connection of the process held it.
            if (!first && !settings.in_memory)
                throw tableMissing(settings.ram_db_path, QStringLiteral("messages"));
            createSchema(db, messages_db);
            if (settings.in_memory)
                loadMessagesToMemory(db);
        }
        createMarker(db, messages_db, first);
    }
    verifyDurableLevel(files, settings);
    files.warnings << durability_limits::of(settings);
    return files;
}
