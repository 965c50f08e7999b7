#include "sqlite_database_direct.h"

#include "database.h"
#include "exceptions.h"
#include "message_hash.h"
#include "schema.h"

#include <stdexcept>

namespace {

const char* const shared_memory_target = "file::memory:?cache=shared";

// Marks nest under one name: each statement acts on the latest mark of that name.
const char* const savepoint_name = "tarvex_part";

} // namespace

SqliteDatabaseDirect::SqliteDatabaseDirect(std::shared_ptr<database> connection, const SQliteSettings& s)
    : db(std::move(connection)), settings(s)
{
    db->register_function("calculate_hash_for_messages",
                          std::function<QByteArray(int, int, QByteArray, int)>(&calculate_hash_for_messages));
}

SqliteDatabaseDirect::~SqliteDatabaseDirect() = default;

void SqliteDatabaseDirect::CreateDatabase()
{
    createDatabase(QStringLiteral("main"));
    messages_schema = QStringLiteral("main");

    const QString target = settings.in_memory ? QString::fromLatin1(shared_memory_target) : settings.ram_db_path;
    if (target.isEmpty())
        return;
    messages_schema = QStringLiteral("messages_db");
    attachMessageDatabase(target);

    database::query q = db->prepare(
        QStringLiteral("SELECT name FROM messages_db.sqlite_master WHERE type='table' AND name='messages'"));
    if (!q)
        throw std::runtime_error(db->errmsg().toStdString());
    std::list<std::tuple<std::optional<QString>>> rows;
    if (!database::get_rows_typed(q.get(), rows, db.get()))
        throw std::runtime_error(db->errmsg().toStdString());
    q.reset();
    if (!rows.empty())
        return;
    createDatabase(QStringLiteral("messages_db"));
    if (settings.in_memory)
        loadMessagesToMemory();
}

void SqliteDatabaseDirect::attachMessageDatabase(const QString& target)
{
    // The path is bound, never pasted into the statement.
    database::query q = db->prepare(QStringLiteral("ATTACH DATABASE ? AS messages_db"));
    if (!q || !bind_value(q.get(), 1, target))
        throw std::runtime_error(db->errmsg().toStdString());
    if (!settings.in_memory)
        database::create_private_file(target.toStdString()); // for the owner only, like the main file
    const int rc = db->step(q.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw std::runtime_error(db->errmsg().toStdString());
    // An attached file starts at the engine's default level, whatever the main file's.
    if (!db->make_commits_durable(QStringLiteral("messages_db")))
        throw std::runtime_error(db->errmsg().toStdString());
}

void SqliteDatabaseDirect::createDatabase(const QString& schema)
{
    applyQuery(schema, QString::fromLatin1(query2), true);
    applyQuery(schema, QString::fromLatin1(query3), false);
}

void SqliteDatabaseDirect::applyQuery(const QString& schema, const QString& script, bool fatal)
{
    if (!db->exec(QStringLiteral("BEGIN TRANSACTION")))
        throw db_create_error(db->errmsg().toStdString());
    const QStringList pieces = script.split(QLatin1Char(';'));
    for (const QString& piece : pieces) {
        QString statement = piece.trimmed();
        if (statement.isEmpty())
            continue;
        statement.replace(QStringLiteral("%1"), schema);
        if (db->exec(statement) || !fatal)
            continue;
        const std::string error = db->errmsg().toStdString();
        RollbackTransaction();
        throw db_create_error(error);
    }
    CommitTransaction();
}

void SqliteDatabaseDirect::loadMessagesToMemory()
{
    const QString statement = QStringLiteral("INSERT INTO messages_db.messages SELECT * FROM main.messages");
    if (!db->exec(statement))
        throw db_create_error(
            (QStringLiteral("Error with query: %1 error: ").arg(statement) + db->errmsg()).toStdString());
}

void SqliteDatabaseDirect::BeginTransaction()
{
    const QString statement = QStringLiteral("BEGIN TRANSACTION");
    if (!db->exec(statement))
        throw db_general_error(statement, db->errmsg());
}

void SqliteDatabaseDirect::CommitTransaction()
{
    if (sqlite3_get_autocommit(db->handle))
        return;
    const QString statement = QStringLiteral("COMMIT TRANSACTION");
    QString error;
    for (int attempt = 0; attempt < commit_attempts; ++attempt) {
        database::query q = db->prepare(statement);
        if (!q) {
            error = db->errmsg();
            break;
        }
        const int rc = db->step(q.get());
        if (rc == SQLITE_DONE || rc == SQLITE_ROW)
            return;
        error = db->errmsg();
        // Only a lock held elsewhere is worth another try; the transaction is still open.
        if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED)
            break;
    }
    RollbackTransaction();
    throw db_general_error(statement, error);
}

void SqliteDatabaseDirect::RollbackTransaction()
{
    if (sqlite3_get_autocommit(db->handle))
        return;
    db->exec(QStringLiteral("ROLLBACK TRANSACTION"));
}

void SqliteDatabaseDirect::savepointStatement(const QString& statement)
{
    if (sqlite3_get_autocommit(db->handle))
        throw db_general_error(statement, QStringLiteral("no transaction is open"));
    if (!db->exec(statement))
        throw db_general_error(statement, db->errmsg());
}

void SqliteDatabaseDirect::BeginSavepoint()
{
    savepointStatement(QStringLiteral("SAVEPOINT %1").arg(QLatin1String(savepoint_name)));
}

void SqliteDatabaseDirect::ReleaseSavepoint()
{
    savepointStatement(QStringLiteral("RELEASE SAVEPOINT %1").arg(QLatin1String(savepoint_name)));
}

void SqliteDatabaseDirect::RollbackToSavepoint()
{
    // ROLLBACK TO keeps the mark; the release after it removes it and keeps nothing.
    savepointStatement(QStringLiteral("ROLLBACK TO SAVEPOINT %1").arg(QLatin1String(savepoint_name)));
    savepointStatement(QStringLiteral("RELEASE SAVEPOINT %1").arg(QLatin1String(savepoint_name)));
}
