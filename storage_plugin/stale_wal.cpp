/*
 * Weighs a `-wal` against the state of its database file and words the objection, if there is one.
 * The checks run from cheap to costly: the name, then the log's presence and size, and only then
 * the file's header, read through `layer`. Empty text means "no objection" throughout, so callers
 * test for nothing else. refuseStaleWal turns a text into an exception at an opening, while
 * wal_access.cpp asks staleWalProblem directly at transactions.
 */
#include "stale_wal.h"

#include <QFileInfo>
#include <sqlite3.h>

#include "exceptions.h"
#include "wal_headers.h"

namespace {

bool isPlainFile(const QString& name)
{
    // An empty name is SQLite's private temporary database, so like the other two forms it gives
    // no path to put "-wal" behind.
    return !name.isEmpty() && !name.startsWith(QLatin1String("file:")) && name != QLatin1String(":memory:");
}

// How the file stands beside its log, for the text; empty when the log may be its own (the
// file is in WAL mode) or the file cannot be read, which the engine then reports itself.
QString standing(DatabaseHeader::State state)
{
    switch (state) {
    case DatabaseHeader::State::rollback: return QStringLiteral("is in rollback journal mode");
    case DatabaseHeader::State::empty: return QStringLiteral("is empty");
    case DatabaseHeader::State::missing: return QStringLiteral("does not exist");
    case DatabaseHeader::State::no_database: return QStringLiteral("holds no SQLite database");
    case DatabaseHeader::State::wal:
    case DatabaseHeader::State::unreadable: return QString();
    }
    return QString();
}

QString whatToDo(const QString& wal, StaleWalFound found)
{
    if (found == StaleWalFound::at_opening)
        return QStringLiteral("Neither file is used. Stop every program that uses them, check which state is right, "
                              "then move %1 aside (keep it until the rows are checked)")
            .arg(wal);
    return QStringLiteral("The storage plug-in's file layer keeps it from SQLite: neither file is read or written "
                          "while it is there, and the writes wait. Check which state is right, then move %1 aside "
                          "(keep it until the rows are checked); storage goes on without a restart")
        .arg(wal);
}

} // namespace

QString staleWalProblem(const QString& file, sqlite3_vfs* layer, StaleWalFound found)
{
    // databaseHeaderOf dereferences `layer` unchecked, so a null one has to stop here.
    if (!isPlainFile(file) || !layer)
        return QString();
    const QString wal = file + QStringLiteral("-wal");
    const QFileInfo log(wal);
    // A log of zero bytes has no frames to apply. QFileInfo asks for the size without opening the
    // log.
    if (!log.exists() || log.size() == 0)
        return QString();
    const QString state = standing(databaseHeaderOf(file, layer).state);
    if (state.isEmpty())
        return QString();
    return QStringLiteral("%1 %2, yet %3 beside it holds %4 bytes: SQLite never leaves that pair, so the -wal is "
                          "left from an earlier state of the file, or from another file, and SQLite would apply it "
                          "(rows deleted since would come back, rows written since would be lost). %5")
        .arg(file, state, wal)
        .arg(log.size())
        .arg(whatToDo(wal, found));
}

void refuseStaleWal(const QString& file)
{
    const QString problem = staleWalProblem(file, sqlite3_vfs_find(nullptr), StaleWalFound::at_opening);
    if (!problem.isEmpty())
        throw db_create_error(problem.toStdString());
}
