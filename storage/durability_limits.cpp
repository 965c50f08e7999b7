/*
 * Turns the storage settings into warning texts, one for each place where stored messages would be
 * lost with the machine's memory. The in-memory flag is taken at its word, while file paths are
 * reduced to a plain name and checked by asking the kernel for the type of their file system. The
 * database itself is not opened.
 */
#include "durability_limits.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <sys/vfs.h>

#include "logger.h"

namespace durability_limits {

namespace {

// The file systems that keep their files in memory only (values of statfs's f_type).
const long tmpfs_magic = 0x01021994;
// Too large for a signed 32-bit number, so it turns negative where long has 32 bits; f_type is
// cast to long as well before the two are compared.
const long ramfs_magic = static_cast<long>(0x858458f6);

// The file a name means: an SQLite URI ("file:NAME?options") names NAME.
QString fileOf(const QString& name)
{
    QString file = name;
    if (file.startsWith(QLatin1String("file:"))) {
        // "file:data/a.db3?mode=rwc" becomes "data/a.db3". A plain name keeps any question mark,
        // since only a URI has options.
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
    // Neither names a file, so there is no file system to ask about.
    if (file.isEmpty() || file == QLatin1String(":memory:"))
        return false;
    const QFileInfo info(file);
    // statfs fails on a missing path, so for a new "/dev/shm/a.db3" the question is put to
    // "/dev/shm".
    const QString where = info.exists() ? info.absoluteFilePath() : info.absolutePath();
    struct statfs fs {};
    // False therefore also covers a path that could not be examined, such as one whose directory
    // is missing.
    if (::statfs(QFile::encodeName(where).constData(), &fs) != 0)
        return false;
    const long type = static_cast<long>(fs.f_type);
    return type == tmpfs_magic || type == ramfs_magic;
}

QStringList of(const QString& iniFile)
{
    // The keys and defaults the storage plugin reads.
    QSettings ini(iniFile, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("SQLITE_CONNECTION"));
    const QString database = ini.value(QStringLiteral("DATABASE"), QStringLiteral("dravik.db3")).toString();
    const QString ram_db_path = ini.value(QStringLiteral("PATH_TO_RAM_DB")).toString();
    const bool in_memory = ini.value(QStringLiteral("DB_IN_MEMORY_FLAG"), false).toBool();
    ini.endGroup();

    QStringList limits;
    if (onMemoryFileSystem(database))
        limits << QStringLiteral("DATABASE %1 lies on a memory file system: what is stored there, acknowledged "
                                 "messages included, is lost at a power cut or a restart of the machine")
                      .arg(database);
    // With the flag set, the RAM database's path is not looked at, so at most one of these two
    // texts appears.
    if (in_memory)
        limits << QStringLiteral("DB_IN_MEMORY_FLAG is set: messages, downlinks and message statistics are kept in "
                                 "memory only, and acknowledged messages are lost when the server stops or the power "
                                 "goes");
    else if (!ram_db_path.isEmpty() && onMemoryFileSystem(ram_db_path))
        limits << QStringLiteral("PATH_TO_RAM_DB %1 lies on a memory file system: acknowledged messages stored there "
                                 "are lost at a power cut or a restart of the machine")
                      .arg(ram_db_path);
    return limits;
}

void warnAtStart(const QString& iniFile)
{
    for (const QString& limit : of(iniFile))
        log_operator(_logger(), WARNING) << "Storage: " << limit;
}

} // namespace durability_limits
