#pragma once
// The headers that tell whether a write-ahead log belongs to its file, read without the engine:
// the database file's (its journal mode and page size), read through the system's file layer,
// which keeps the process's locks in place.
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
