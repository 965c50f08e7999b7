#pragma once
// The headers that tell whether a write-ahead log belongs to its file, read without the engine:
// the database file's (its journal mode and page size), the log's (its page size and salts,
// which every frame it applies carries) and the log index's (`-shm`: the salts of the log the
// engine last indexed for the file). Only the database file's is read under a connection that
// may be open: through the system's file layer, which keeps the process's locks in place.
#include <QByteArray>
#include <QString>

struct sqlite3_vfs;

struct DatabaseHeader {
    enum class State { missing, empty, unreadable, no_database, rollback, wal };
    State state = State::missing;
    int page_size = 0; // in bytes; 0 when the header holds none
};

// The header of `file`, read through `layer`.
DatabaseHeader databaseHeaderOf(const QString& file, sqlite3_vfs* layer);

struct WalHeader {
    bool valid = false; // magic, version and checksum as the engine writes them
    int page_size = 0;
    QByteArray salts;   // the 8 bytes as they stand in the file
};

WalHeader walHeaderOf(const QString& wal);

// The salts of the log the index file `shm` last indexed with frames in it; empty when it
// holds no whole header (missing, torn between its two copies, or reset since).
QByteArray indexedSaltsOf(const QString& shm);
