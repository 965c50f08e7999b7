#include "stale_wal.h"

#include <QFile>
#include <QFileInfo>
#include <sqlite3.h>

#include <vector>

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

// The file's first header_bytes, read through the system's SQLite file layer; empty when the
// file cannot be read. Not through a descriptor of our own: closing any descriptor of a file
// drops every lock the process holds on it, and another connection of this process (a commit
// of the storage thread, say) may hold one; the layer keeps its descriptor open until those
// locks are gone.
QByteArray headerOf(const QString& file)
{
    sqlite3_vfs* layer = sqlite3_vfs_find(nullptr);
    if (!layer)
        return QByteArray();
    // The layer keeps the name for the file's life, and takes only full paths.
    const QByteArray name = QFile::encodeName(QFileInfo(file).absoluteFilePath());
    std::vector<char> opened(size_t(layer->szOsFile));
    auto* handle = reinterpret_cast<sqlite3_file*>(opened.data());
    int flags = 0;
    if (layer->xOpen(layer, name.constData(), handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &flags) != SQLITE_OK) {
        if (handle->pMethods) // a failed opening may still want its close
            handle->pMethods->xClose(handle);
        return QByteArray();
    }
    QByteArray header(header_bytes, '\0');
    const int read = handle->pMethods->xRead(handle, header.data(), header_bytes, 0);
    handle->pMethods->xClose(handle);
    return read == SQLITE_OK ? header : QByteArray();
}

// Both format versions say rollback journal; false for anything that is not a whole header.
bool inRollbackMode(const QString& file)
{
    const QByteArray header = headerOf(file);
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
