/*
 * Opens the real storage on a file in a temporary directory, either new or copied from a kept
 * fixture. The fixture is built once through the same storage, so it has the same schema, and then
 * reused by later runs.
 */
#include "plugin_store.h"

#include <QFile>
#include <QSettings>

#include "database.h"
#include "message_fill.h"
#include "sqlite_database_direct.h"
#include "storage_instance.h"

namespace benchfill {

namespace {

std::shared_ptr<SqliteDatabaseDirect> openOn(const QString& file, const QString& ini_dir)
{
    QSettings ini(ini_dir + QStringLiteral("/bench.ini"), QSettings::IniFormat);
    ini.setValue("SQLITE_CONNECTION/DATABASE", file);
    return std::dynamic_pointer_cast<SqliteDatabaseDirect>(open_storage_instance(ini));
}

} // namespace

PluginStore::PluginStore(qint64 rows, qint64 first_second)
{
    // The copy must be in place before the storage opens the file. With no rows the step is
    // skipped and the storage starts on a new file.
    if (rows > 0 && !copyFile(messagesFixture(rows, first_second), file()))
        qFatal("copying the fixture failed");
    storage = openOn(file(), dir.path());
}

PluginStore::~PluginStore() = default;

QString messagesFixture(qint64 rows, qint64 first_second)
{
    const QString path = fixtureDir() + QStringLiteral("/messages-%1.db3").arg(rows);
    if (QFile::exists(path))
        return path;
    // The fill goes to a ".part" file that gets its final name only at the end, so an interrupted
    // build is not taken for a finished fixture. A leftover part file is removed first.
    const QString building = path + QStringLiteral(".part");
    QFile::remove(building);
    {
        // The inner block makes this function release its storage before the rename; the directory
        // is declared first so that it outlives the storage.
        QTemporaryDir ini_dir;
        auto storage = openOn(building, ini_dir.path());
        QString error;
        if (!fillMessages(storage->connection()->handle, rows, first_second, &error))
            qFatal("filling the fixture failed: %s", qPrintable(error));
    }
    QFile::rename(building, path);
    return path;
}

} // namespace benchfill
