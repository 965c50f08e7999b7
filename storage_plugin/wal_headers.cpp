#include "wal_headers.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <sqlite3.h>

#include <cstring>
#include <vector>

namespace {

const char sqlite_magic[] = "SQLite format 3"; // and its closing zero: 16 bytes
const int database_header_bytes = 100;
const int page_size_at = 16;
// The file format's write and read versions: 1 rollback journal, 2 write-ahead log. The engine
// opens a log for the file by the read version.
const int read_version_at = 19;

const int wal_header_bytes = 32;
const quint32 wal_magic = 0x377f0682; // the low bit set: checksums of big-endian words
const quint32 wal_version = 3007000;

// The index header, in the machine's byte order, stands twice at the index's start; the engine
// writes the second copy first, so two equal copies are a whole header.
const int index_header_bytes = 48;
const quint32 index_version = 3007000;
const int index_is_init_at = 12;
const int index_frames_at = 16;
const int index_salts_at = 32;

// A page size as the headers hold it (1 for 65536); 0 for anything the engine never writes.
int pageSize(quint32 stored)
{
    const quint32 size = stored == 1 ? 65536 : stored;
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0 ? int(size) : 0;
}

QByteArray firstBytes(const QString& file, int count)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.read(count) : QByteArray();
}

// The log's checksum over `bytes` (a multiple of 8), in the word order its magic names.
void checksum(const QByteArray& bytes, bool big_endian, quint32 sums[2])
{
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    for (int i = 0; i + 8 <= bytes.size(); i += 8) {
        const quint32 a = big_endian ? qFromBigEndian<quint32>(p + i) : qFromLittleEndian<quint32>(p + i);
        const quint32 b = big_endian ? qFromBigEndian<quint32>(p + i + 4) : qFromLittleEndian<quint32>(p + i + 4);
        sums[0] += a + sums[1];
        sums[1] += b + sums[0];
    }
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

WalHeader walHeaderOf(const QString& wal)
{
    WalHeader header;
    const QByteArray bytes = firstBytes(wal, wal_header_bytes);
    if (bytes.size() < wal_header_bytes)
        return header;
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    const quint32 magic = qFromBigEndian<quint32>(p);
    if ((magic & ~1u) != wal_magic || qFromBigEndian<quint32>(p + 4) != wal_version)
        return header;
    quint32 sums[2] = {0, 0};
    checksum(bytes.left(24), (magic & 1) != 0, sums);
    if (sums[0] != qFromBigEndian<quint32>(p + 24) || sums[1] != qFromBigEndian<quint32>(p + 28))
        return header;
    header.valid = true;
    header.page_size = pageSize(qFromBigEndian<quint32>(p + 8));
    header.salts = bytes.mid(16, 8);
    return header;
}

QByteArray indexedSaltsOf(const QString& shm)
{
    const QByteArray bytes = firstBytes(shm, 2 * index_header_bytes);
    if (bytes.size() < 2 * index_header_bytes
        || std::memcmp(bytes.constData(), bytes.constData() + index_header_bytes, index_header_bytes) != 0)
        return QByteArray();
    quint32 version = 0;
    quint32 frames = 0;
    std::memcpy(&version, bytes.constData(), sizeof version);
    std::memcpy(&frames, bytes.constData() + index_frames_at, sizeof frames);
    // Reset since (no frame yet): the log's own header still holds the salts before the reset.
    if (version != index_version || bytes.at(index_is_init_at) != 1 || frames == 0)
        return QByteArray();
    return bytes.mid(index_salts_at, 8);
}
