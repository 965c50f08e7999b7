#include "foreign_journal.h"

#include <QFile>
#include <QtEndian>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "exceptions.h"
#include "recovery_preview.h"

namespace {

// The journal header as SQLite writes it: magic, record count, checksum seed, the database's
// size in pages before the transaction, sector size, page size (each big-endian).
const int journal_header_bytes = 28;
const unsigned char journal_magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
const int pages_at = 16;
const int sector_size_at = 20;
const int page_size_at = 24;

const int database_header_bytes = 100;
const char sqlite_magic[] = "SQLite format 3"; // and its closing zero: 16 bytes
const int database_page_size_at = 16;

bool powerOfTwoIn(quint32 value, quint32 least, quint32 most)
{
    return value >= least && value <= most && (value & (value - 1)) == 0;
}

// A file of the system's layer, open for reading until it goes out of scope.
class SystemFile {
public:
    SystemFile(sqlite3_vfs* system, const QString& name, int kind)
        : bytes_(size_t(system->szOsFile)), path_(size_t(system->mxPathname) + 1, '\0')
    {
        // The layer takes full paths only, and keeps the name for the file's life.
        int exists = 0;
        if (system->xFullPathname(system, QFile::encodeName(name).constData(), int(path_.size()), path_.data())
                != SQLITE_OK
            || system->xAccess(system, path_.data(), SQLITE_ACCESS_EXISTS, &exists) != SQLITE_OK || !exists)
            return;
        // The database through its own kind: the layer keeps the process's locks on it in place.
        opened_ = system->xOpen(system, path_.data(), file(), SQLITE_OPEN_READONLY | kind, nullptr) == SQLITE_OK &&
                  file()->pMethods;
    }
    ~SystemFile()
    {
        if (file()->pMethods) // a failed opening may still want its close
            file()->pMethods->xClose(file());
    }
    SystemFile(const SystemFile&) = delete;
    SystemFile& operator=(const SystemFile&) = delete;

    bool open() const { return opened_; }
    sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(bytes_.data()); }
    sqlite3_int64 size()
    {
        sqlite3_int64 size = 0;
        return open() && file()->pMethods->xFileSize(file(), &size) == SQLITE_OK ? size : 0;
    }
    // The first `count` bytes; fewer when the file is shorter or cannot be read.
    QByteArray first(int count)
    {
        QByteArray bytes(count, '\0');
        if (!open())
            return QByteArray();
        const sqlite3_int64 size = this->size();
        const int read = int(std::min<sqlite3_int64>(count, size));
        if (read <= 0 || file()->pMethods->xRead(file(), bytes.data(), read, 0) != SQLITE_OK)
            return QByteArray();
        bytes.truncate(read);
        return bytes;
    }

private:
    std::vector<char> bytes_;
    std::vector<char> path_;
    bool opened_ = false;
};

// What SQLite would read from a journal it plays.
struct JournalHeader {
    quint32 pages = 0;
    quint32 sector_size = 0;
    quint32 page_size = 0; // 0: the file's own (older engines wrote none)
};

// The header of a journal SQLite would play into its file: false for one it would leave alone
// (missing, empty, its first byte zero, no magic, sizes it takes for a header never written).
bool playedHeader(const QByteArray& bytes, JournalHeader* header)
{
    if (bytes.size() < journal_header_bytes || bytes.at(0) == 0
        || std::memcmp(bytes.constData(), journal_magic, sizeof journal_magic) != 0)
        return false;
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    header->pages = qFromBigEndian<quint32>(p + pages_at);
    header->sector_size = qFromBigEndian<quint32>(p + sector_size_at);
    header->page_size = qFromBigEndian<quint32>(p + page_size_at);
    return powerOfTwoIn(header->sector_size, 32, 65536)
           && (header->page_size == 0 || powerOfTwoIn(header->page_size, 512, 65536));
}

// The sector size the engine writes into the journals of `database`.
quint32 sectorSizeFor(sqlite3_file* database)
{
    const sqlite3_io_methods* m = database->pMethods;
    if (m->xDeviceCharacteristics(database) & SQLITE_IOCAP_POWERSAFE_OVERWRITE)
        return 512;
    const int size = m->xSectorSize(database);
    return size < 32 ? 512 : quint32(std::min(size, 65536));
}

// The page size the file's header holds; 0 when it holds none.
quint32 pageSizeOf(const QByteArray& header)
{
    if (header.size() < database_header_bytes
        || std::memcmp(header.constData(), sqlite_magic, sizeof sqlite_magic) != 0)
        return 0;
    const quint32 stored = qFromBigEndian<quint16>(header.constData() + database_page_size_at);
    const quint32 size = stored == 1 ? 65536 : stored;
    return powerOfTwoIn(size, 512, 65536) ? size : 0;
}

db_create_error notItsJournal(const QString& file, const QString& journal, const QString& reason)
{
    return db_create_error(
        QStringLiteral("%1 has a journal beside it, %2, that is not its own: %3. Rolling it back would write another "
                       "database's pages into the file (its rows would be lost). Neither file is used. Stop every "
                       "program that uses them, check which database the journal belongs to, then move %2 aside "
                       "(keep it until the rows are checked)")
            .arg(file, journal, reason)
            .toStdString());
}

db_create_error cannotTell(const QString& file, const QString& journal, const QString& reason)
{
    return db_create_error(QStringLiteral("%1 is not used: whether the journal beside it, %2, is its own cannot be "
                                          "told (%3). Neither file is changed")
                               .arg(file, journal, reason)
                               .toStdString());
}

// Throws when the journal's header does not fit `database`, the file it lies beside.
void refuseUnfitHeader(const QString& file, const QString& journal, const JournalHeader& header, SystemFile& database)
{
    const sqlite3_int64 size = database.size();
    const quint32 file_page_size = pageSizeOf(database.first(database_header_bytes));
    if (header.page_size != 0 && file_page_size != 0 && header.page_size != file_page_size)
        throw notItsJournal(file, journal,
                            QStringLiteral("its pages are of %1 bytes, the file's of %2")
                                .arg(header.page_size)
                                .arg(file_page_size));
    const quint32 sector_size = sectorSizeFor(database.file());
    if (header.sector_size != sector_size)
        throw notItsJournal(file, journal,
                            QStringLiteral("it was written for sectors of %1 bytes, the file's are of %2")
                                .arg(header.sector_size)
                                .arg(sector_size));
    const quint32 page_size = header.page_size != 0 ? header.page_size : file_page_size;
    if (page_size != 0 && sqlite3_int64(header.pages) * page_size > size)
        throw notItsJournal(file, journal,
                            QStringLiteral("it would make the file %1 pages of %2 bytes long, the file holds %3 bytes")
                                .arg(header.pages)
                                .arg(page_size)
                                .arg(size));
}

// The file as its journal's rollback would leave it holds `table`.
void refuseWhatTheRollbackLeaves(const QString& file, const QString& journal, const QString& table)
{
    const recovery_preview::Outcome rolled_back = recovery_preview::of(file, table);
    switch (rolled_back.state) {
    case recovery_preview::Outcome::State::holds:
        return;
    // The file holds pages now: what held data is never emptied for a fresh schema.
    case recovery_preview::Outcome::State::empty:
        throw notItsJournal(file, journal, QStringLiteral("rolled back, the file would hold nothing"));
    case recovery_preview::Outcome::State::lacks:
        throw notItsJournal(file, journal, QStringLiteral("rolled back, the file would hold no %1 table").arg(table));
    case recovery_preview::Outcome::State::unreadable:
        if (rolled_back.corrupt)
            throw notItsJournal(file, journal,
                                QStringLiteral("rolled back, the file could not be read (%1)").arg(rolled_back.reason));
        throw cannotTell(file, journal, rolled_back.reason);
    }
}

} // namespace

void refuseForeignJournal(const QString& file, const QString& table)
{
    if (file.isEmpty() || file.startsWith(QLatin1String("file:")) || file == QLatin1String(":memory:"))
        return;
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    const QString journal = file + QStringLiteral("-journal");
    JournalHeader header;
    {
        SystemFile journal_file(system, journal, SQLITE_OPEN_MAIN_JOURNAL);
        if (!playedHeader(journal_file.first(journal_header_bytes), &header))
            return;
    }
    {
        SystemFile database(system, file, SQLITE_OPEN_MAIN_DB);
        // SQLite removes a journal beside an empty file and plays nothing into it.
        if (!database.open() || database.size() == 0)
            return;
        // A writer that holds the reserved lock is alive: the journal is its own, and not hot.
        int reserved = 0;
        if (database.file()->pMethods->xCheckReservedLock(database.file(), &reserved) == SQLITE_OK && reserved)
            return;
        refuseUnfitHeader(file, journal, header, database);
    }
    refuseWhatTheRollbackLeaves(file, journal, table);
}
