#pragma once
// A messages table of millions of rows for the storage and end-to-end benchmarks. Filling
// 10 million rows through six indexes takes minutes, so the filled file is kept once per
// machine as a fixture and every run works on a copy of it.
#include <QString>
#include <QtGlobal>
#include <sqlite3.h>

namespace benchfill {

// The shape of row n: modem n % 100000, station 7, detected at first_second + n / 10,
// iterator n & 31, payload the 12-digit text of n, type 1 (a unique uplink).
// The messages indexes are dropped during the fill and made again with their own stored
// definitions, so the file ends with the schema it started with. The connection must know
// calculate_hash_for_messages. False (with the engine's text in `error`) on failure.
bool fillMessages(sqlite3* db, qint64 count, qint64 first_second, QString* error);

// Where kept fixtures live: $TARVEX_BENCH_FIXTURE_DIR, else <temp>/tarvex-bench-fixtures.
QString fixtureDir();

// Copies a file (and replaces `to`); false on failure.
bool copyFile(const QString& from, const QString& to);

} // namespace benchfill
