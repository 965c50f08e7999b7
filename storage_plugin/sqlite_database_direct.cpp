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

const char* const mark_statement = "INSERT OR REPLACE INTO %1.commit_marker (id, mark) VALUES (0, ?)";

// A later opening that finds `file` without `table`: the file was emptied or replaced under
// the running server.
db_create_error tableMissing(const QString& file, const QString& table)
{
    return db_create_error(QStringLiteral("%1 holds no %2 table: the file was emptied or replaced while the server "
                                          "runs, and a database is not created afresh in it")
                               .arg(file, table)
                               .toStdString());
}

} // namespace

SqliteDatabaseDirect::SqliteDatabaseDirect(std::shared_ptr<database> connection, const SQliteSettings& s)
    : db(std::move(connection)), settings(s)
{
    db->register_function("calculate_hash_for_messages",
                          std::function<QByteArray(int, int, QByteArray, int)>(&calculate_hash_for_messages));
}

SqliteDatabaseDirect::~SqliteDatabaseDirect() = default;

std::shared_ptr<database> SqliteDatabaseDirect::openConnection(const SQliteSettings& config, bool create)
{
    auto connection = std::make_shared<database>(config.database_file.toUtf8().toStdString());
    if (connection->open(create) != SQLITE_OK) {
        if (create)
            throw db_create_error(connection->errmsg().toStdString());
        throw db_create_error(QStringLiteral("%1: %2 (a database file missing while the server runs is not created "
                                             "afresh)")
                                  .arg(config.database_file, connection->errmsg())
                                  .toStdString());
    }
    if (!connection->configure())
        throw db_create_error(QStringLiteral("%1: the connection cannot be configured: %2")
                                  .arg(config.database_file, connection->errmsg())
                                  .toStdString());
    return connection;
}

void SqliteDatabaseDirect::CreateDatabase()
{
    // Looked at before any script runs: the schema script would make the tables in a file
    // that was emptied, or overwritten by another database, under a running server.
    if (!creates_schema)
        requireTable(QStringLiteral("main"), QStringLiteral("radiomodems"), settings.database_file);
    createDatabase(QStringLiteral("main"));
    applyQuery(QStringLiteral("main"), QString::fromLatin1(marker_script), true);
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
    if (rows.empty()) {
        // The shared in-memory database is empty whenever no connection of the process held it.
        if (!creates_schema && !settings.in_memory)
            throw tableMissing(settings.ram_db_path, QStringLiteral("messages"));
        createDatabase(QStringLiteral("messages_db"));
        if (settings.in_memory)
            loadMessagesToMemory();
    }
    applyQuery(messages_schema, QString::fromLatin1(marker_script), true);
}

void SqliteDatabaseDirect::requireTable(const QString& schema, const QString& table, const QString& file) const
{
    database::query q =
        db->prepare(QStringLiteral("SELECT count(*) FROM %1.sqlite_master WHERE type='table' AND name=?").arg(schema));
    std::list<std::tuple<std::optional<int>>> rows;
    if (!q || !bind_value(q.get(), 1, table) || !database::get_rows_typed(q.get(), rows, db.get()))
        throw db_create_error(QStringLiteral("%1: %2").arg(file, db->errmsg()).toStdString());
    if (rows.empty() || std::get<0>(rows.front()).value_or(0) == 0)
        throw tableMissing(file, table);
}

std::vector<QString> SqliteDatabaseDirect::schemas() const
{
    std::vector<QString> names{QStringLiteral("main")};
    if (messages_schema == QLatin1String("messages_db"))
        names.push_back(messages_schema);
    return names;
}

void SqliteDatabaseDirect::verifyDurableLevel() const
{
    for (const QString& schema : schemas()) {
        const bool in_memory = schema != QLatin1String("main") && settings.in_memory;
        const QString problem = db->durable_level_problem(schema, in_memory);
        if (problem.isEmpty())
            continue;
        const QString file = schema == QLatin1String("main") ? settings.database_file : settings.ram_db_path;
        throw db_create_error(QStringLiteral("%1: not used, its commits would not be durable: %2")
                                  .arg(in_memory ? QStringLiteral("the in-memory message database") : file, problem)
                                  .toStdString());
    }
}

void SqliteDatabaseDirect::attachMessageDatabase(const QString& target)
{
    // The path is bound, never pasted into the statement.
    database::query q = db->prepare(QStringLiteral("ATTACH DATABASE ? AS messages_db"));
    if (!q || !bind_value(q.get(), 1, target))
        throw std::runtime_error(db->errmsg().toStdString());
    if (!settings.in_memory && creates_schema)
        database::create_private_file(target.toStdString()); // for the owner only, like the main file
    const int rc = db->step(q.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        if (creates_schema)
            throw std::runtime_error(db->errmsg().toStdString());
        throw std::runtime_error(QStringLiteral("%1: %2 (a message file missing while the server runs is not created "
                                                "afresh)")
                                     .arg(target, db->errmsg())
                                     .toStdString());
    }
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
        throw db->failure(statement);
}

void SqliteDatabaseDirect::CommitTransaction()
{
    if (sqlite3_get_autocommit(db->handle))
        return;
    const QString statement = QStringLiteral("COMMIT TRANSACTION");
    QString error;
    storage_failure kind = storage_failure::condition;
    for (int attempt = 0; attempt < commit_attempts; ++attempt) {
        database::query q = db->prepare(statement);
        if (!q) {
            error = db->errmsg();
            kind = database::kind_of(db->errcode());
            break;
        }
        const int rc = db->step(q.get());
        if (rc == SQLITE_DONE || rc == SQLITE_ROW)
            return;
        error = db->errmsg();
        kind = database::kind_of(db->errcode());
        // Only a lock held elsewhere is worth another try; the transaction is still open.
        if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED)
            break;
    }
    // When the engine has ended the transaction itself (an I/O error), this does nothing,
    // and whether the commit reached the file is not known here (IsTransactionStored).
    RollbackTransaction();
    throw db_general_error(statement, error, kind);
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
        throw db->failure(statement);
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

void SqliteDatabaseDirect::Reopen()
{
    // Made beside the old connection, which stays until the new one is complete: it keeps the
    // shared in-memory message database alive meanwhile, and a failed reopening changes nothing.
    auto fresh = std::make_shared<SqliteDatabaseDirect>(openConnection(settings, false), settings);
    fresh->setCreatesSchema(false);
    fresh->CreateDatabase();
    fresh->verifyDurableLevel();
    db = fresh->db;
    messages_schema = fresh->messages_schema;
}

void SqliteDatabaseDirect::writeMark(const QString& schema, quint64 mark)
{
    const QString text = QString::fromLatin1(mark_statement).arg(schema);
    database::query q = db->prepare(text);
    if (!q || !bind_value(q.get(), 1, static_cast<qint64>(mark)) || db->step(q.get()) != SQLITE_DONE)
        throw db->failure(text);
}

void SqliteDatabaseDirect::MarkTransaction(quint64 mark)
{
    marked_schemas.clear();
    last_mark = mark;
    if (sqlite3_get_autocommit(db->handle))
        throw db_general_error(QString::fromLatin1(mark_statement).arg(QStringLiteral("main")),
                               QStringLiteral("no transaction is open"));
    for (const QString& schema : schemas()) {
        // Only a file the transaction writes anyway: marking another would make every commit
        // one of two files.
        if (sqlite3_txn_state(db->handle, schema.toUtf8().constData()) != SQLITE_TXN_WRITE)
            continue;
        writeMark(schema, mark);
        marked_schemas.push_back(schema);
    }
}

void SqliteDatabaseDirect::CommitMarkAgain(quint64 mark)
{
    if (mark != last_mark || marked_schemas.empty())
        return; // nothing of it to make durable on this instance
    // The same files as the marked transaction, so the same directories are synced (a
    // super-journal's too when it wrote two files); the same mark, so a look-up after this
    // commit, whether it reached the files or not, reads what it read before.
    BeginTransaction();
    try {
        for (const QString& schema : marked_schemas)
            writeMark(schema, mark);
    } catch (...) {
        RollbackTransaction();
        throw;
    }
    CommitTransaction();
}

bool SqliteDatabaseDirect::IsTransactionStored(quint64 mark)
{
    if (mark != last_mark)
        return false; // never marked on this instance: it cannot be told stored
    for (const QString& schema : marked_schemas) {
        const QString text = QStringLiteral("SELECT mark FROM %1.commit_marker WHERE id=0").arg(schema);
        database::query q = db->prepare(text);
        std::list<std::tuple<std::optional<qint64>>> rows;
        if (!q || !database::get_rows_typed(q.get(), rows, db.get()))
            throw db->failure(text);
        if (rows.empty() || std::get<0>(rows.front()) != static_cast<qint64>(mark))
            return false;
    }
    return true;
}
