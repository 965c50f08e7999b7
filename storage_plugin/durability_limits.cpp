#include "durability_limits.h"

#include <QDir>
#include <QFileInfo>
#include <sys/vfs.h>

namespace durability_limits {

namespace {

// The file systems that keep their files in memory only (values of statfs's f_type).
const long tmpfs_magic = 0x01021994;
const long ramfs_magic = static_cast<long>(0x858458f6);

// The file a name means: an SQLite URI ("file:NAME?options") names NAME.
QString fileOf(const QString& name)
{
    QString file = name;
    if (file.startsWith(QLatin1String("file:"))) {
        file = file.mid(5);
        const int options = file.indexOf(QLatin1Char('?'));
        if (options >= 0)
            file.truncate(options);
    }
    return file;
}

} // namespace

bool onMemoryFileSystem(const QString& path)
{
    const QString file = fileOf(path);
    if (file.isEmpty() || file == QLatin1String(":memory:"))
        return false;
    const QFileInfo info(file);
    const QString where = info.exists() ? info.absoluteFilePath() : info.absolutePath();
    struct statfs fs {};
    if (::statfs(QFile::encodeName(where).constData(), &fs) != 0)
        return false;
    const long type = static_cast<long>(fs.f_type);
    return type == tmpfs_magic || type == ramfs_magic;
}

QStringList of(const SQliteSettings& settings)
{
    QStringList limits;
    if (onMemoryFileSystem(settings.database_file))
        limits << QStringLiteral("DATABASE %1 lies on a memory file system: what is stored there, acknowledged "
                                 "messages included, is lost at a power cut or a restart of the machine")
                      .arg(settings.database_file);
    // The message tables are the messages and the downlinks; every other table, the minute
    // samples of the message statistics among them, stays in DATABASE.
    if (settings.in_memory)
        limits << QStringLiteral("DB_IN_MEMORY_FLAG is set: messages and downlinks (the queued ones and every "
                                 "downlink status among them) are kept in memory only and are lost when the server "
                                 "stops or the power goes, acknowledged messages included; devices, stations, "
                                 "clients and the message statistics' minute samples stay in DATABASE");
    else if (!settings.ram_db_path.isEmpty() && onMemoryFileSystem(settings.ram_db_path))
        limits << QStringLiteral("PATH_TO_RAM_DB %1 lies on a memory file system: the messages and downlinks stored "
                                 "there, acknowledged messages included, are lost at a power cut or a restart of the "
                                 "machine")
                      .arg(settings.ram_db_path);
    return limits;
}

} // namespace durability_limits
