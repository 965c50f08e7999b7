#include "stale_wal.h"

#include <QFile>
#include <QFileInfo>

#include "exceptions.h"

namespace {

const char sqlite_magic[] = "SQLite format 3"; // and its closing zero: 16 bytes
const int header_bytes = 100;
// The file format's write and read versions: 1 rollback journal, 2 write-ahead log.
const int write_version_at = 18;
const int read_version_at = 19;

bool isPlainFile(const QString& name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1String("file:")) && name != QLatin1String(":memory:");
}

// Both format versions say rollback journal; false for anything that is not a whole header.
bool inRollbackMode(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = f.read(header_bytes);
    if (header.size() < header_bytes || !header.startsWith(QByteArray(sqlite_magic, sizeof sqlite_magic)))
        return false;
    return header.at(write_version_at) == 1 && header.at(read_version_at) == 1;
}

} // namespace

void refuseStaleWal(const QString& file)
{
    if (!isPlainFile(file))
        return;
    const QString wal = file + QStringLiteral("-wal");
    const QFileInfo log(wal);
    if (!log.exists() || log.size() == 0 || !inRollbackMode(file))
        return;
    throw db_create_error(
        QStringLiteral("%1 is in rollback journal mode, yet %2 beside it holds %3 bytes: SQLite never leaves that pair, "
                       "so the -wal is left from an earlier state of the file, and opening the file would apply it "
                       "(rows deleted since would come back, rows written since would be lost). Neither file is used. "
                       "Stop every program that uses them, check which state is right, then move %2 aside (keep it "
                       "until the rows are checked)")
            .arg(file, wal)
            .arg(log.size())
            .toStdString());
}
