#include "wal_headers.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <sqlite3.h>

#include <vector>

namespace {

const char sqlite_magic[] = "SQLite format 3"; // and its closing zero: 16 bytes
const int database_header_bytes = 100;
const int page_size_at = 16;
// The file format's write and read versions: 1 rollback journal, 2 write-ahead log. The engine
// opens a log for the file by the read version.
const int read_version_at = 19;

// A page size as the headers hold it (1 for 65536); 0 for anything the engine never writes.
int pageSize(quint32 stored)
{
    const quint32 size = stored == 1 ? 65536 : stored;
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0 ? int(size) : 0;
}

} // namespace

DatabaseHeader databaseHeaderOf(const QString& file, sqlite3_vfs* layer)
{
    DatabaseHeader header;
    const QFileInfo info(file);
    if (!info.exists())
        return header;
    header.state = DatabaseHeader::State::empty;
    if (info.size() == 0)
        return header;
    // Not through a descriptor of our own: closing any descriptor of a file drops every lock
    // the process holds on it, and another connection of this process (a commit of the storage
    // thread, say) may hold one; the layer keeps its descriptor open until those locks are gone.
    // The layer keeps the name for the file's life, and takes only full paths.
    header.state = DatabaseHeader::State::unreadable;
    const QByteArray name = QFile::encodeName(info.absoluteFilePath());
    std::vector<char> opened(size_t(layer->szOsFile));
    auto* handle = reinterpret_cast<sqlite3_file*>(opened.data());
    int flags = 0;
    if (layer->xOpen(layer, name.constData(), handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &flags) != SQLITE_OK) {
        if (handle->pMethods) // a failed opening may still want its close
            handle->pMethods->xClose(handle);
        return header;
    }
    QByteArray bytes(database_header_bytes, '\0');
    const int read = handle->pMethods->xRead(handle, bytes.data(), database_header_bytes, 0);
    handle->pMethods->xClose(handle);
    if (read != SQLITE_OK && read != SQLITE_IOERR_SHORT_READ)
        return header;
    header.state = DatabaseHeader::State::no_database;
    if (read != SQLITE_OK || !bytes.startsWith(QByteArray(sqlite_magic, sizeof sqlite_magic)))
        return header;
    if (bytes.at(read_version_at) == 1)
        header.state = DatabaseHeader::State::rollback;
    else if (bytes.at(read_version_at) == 2)
        header.state = DatabaseHeader::State::wal;
    header.page_size = pageSize(qFromBigEndian<quint16>(bytes.constData() + page_size_at));
    return header;
}
