// The connection wrapper's statement services, the SQL hash function and the storage
// errors as they cross threads.
#include <thread>

#include "clock.h"
#include "database.h"
#include "exceptions.h"
#include "lock_releases.h"
#include "message_hash.h"
#include "plugin_fixture.h"
#include "sql_text.h"

namespace {

// Each call makes its own private in-memory database, so tests share no tables. The checks are
// EXPECT because ASSERT needs a function returning void. A failed open is therefore reported but
// still hands the object back.
std::shared_ptr<database> memory_db()
{
    auto db = std::make_shared<database>(":memory:");
    EXPECT_EQ(db->open(), SQLITE_OK);
    EXPECT_TRUE(db->configure());
    return db;
}

} // namespace

// The two helpers part ways on an empty list: vec_to_bind still gives one marker, arrayToSql gives
// empty text. A parameter left unbound is NULL in SQLite, so a list holding just that marker stays
// valid SQL and compares equal to nothing.
TEST(SqlText, PlaceholderAndNumberLists)
{
    struct Case {
        const char* name;
        std::vector<int> values;
        const char* markers;
        const char* numbers;
    };
    const Case cases[] = {
        {"empty", {}, "?", ""},
        {"one", {7}, "?", "7"},
        {"three", {1, 2, 3}, "?,?,?", "1,2,3"},
        {"negative", {-1, 20}, "?,?", "-1,20"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vec_to_bind(c.values), QString::fromLatin1(c.markers)) << c.name;
        EXPECT_EQ(arrayToSql(c.values), QString::fromLatin1(c.numbers)) << c.name;
    }
}

// Text that does not parse to a JSON array gives an empty list. Inside an array, an element of the
// wrong type keeps its place with a default value, so [868100000, "x"] still has two entries, the
// second 0.
TEST(SqlText, ListColumnsReadBack)
{
    EXPECT_TRUE(toList<QString>(QString()).isEmpty());
    EXPECT_TRUE(toList<QString>(QStringLiteral("null")).isEmpty());
    EXPECT_TRUE(toList<QString>(QStringLiteral("{\"a\": 1}")).isEmpty());
    EXPECT_EQ(toList<QString>(QStringLiteral("[1, 2]")), (QList<QString>{QString(), QString()}));
    EXPECT_EQ(toList<QString>(QStringLiteral("[\n    \"a\",\n    \"b\"\n]\n")), (QList<QString>{"a", "b"}));
    EXPECT_EQ(toList<unsigned int>(QStringLiteral("[868100000, \"x\"]")), (QList<unsigned int>{868100000u, 0u}));
}

TEST(Connection, FetchTakesOnlyTheExpectedStorageClass)
{
    auto db = memory_db();
    // One row offers columns 0 to 5: REAL, INTEGER, TEXT, BLOB, NULL and a text with a NUL in its
    // middle. The query is declared after db, so it is destroyed while the connection still
    // exists.
    database::query q = db->prepare(QStringLiteral("SELECT 1.5, 7, 'text', x'0001', NULL, 'a' || char(0) || 'b'"));
    ASSERT_TRUE(q);
    ASSERT_EQ(sqlite3_step(q.get()), SQLITE_ROW);

    std::optional<int> as_int;
    database::fetch(q.get(), as_int, 0);
    EXPECT_FALSE(as_int) << "a REAL column is not an int";
    // The optional was left empty by the REAL column, so the 7 can come from this fetch alone.
    database::fetch(q.get(), as_int, 1);
    EXPECT_EQ(as_int, 7);

    std::optional<QString> as_text;
    database::fetch(q.get(), as_text, 1);
    EXPECT_FALSE(as_text) << "an INTEGER column is not text";
    database::fetch(q.get(), as_text, 2);
    EXPECT_EQ(as_text, QStringLiteral("text"));

    std::optional<QByteArray> blob;
    database::fetch(q.get(), blob, 3);
    // The length is given because the first byte is zero; without it the expected array would end
    // before its first byte.
    EXPECT_EQ(blob, QByteArray("\x00\x01", 2));
    std::optional<QByteArray> null_blob;
    database::fetch(q.get(), null_blob, 4);
    EXPECT_FALSE(null_blob);

    std::optional<std::string> up_to_nul;
    database::fetch(q.get(), up_to_nul, 5);
    // The column holds three characters, a, NUL and b. Reading into std::string stops at the NUL,
    // so one character is left.
    EXPECT_EQ(up_to_nul, std::string("a"));
}

// Two columns meet a tuple of one element. The reader must return false and add no row, rather
// than fill the part that would fit.
TEST(Connection, RowReaderRefusesAnotherColumnCount)
{
    auto db = memory_db();
    database::query q = db->prepare(QStringLiteral("SELECT 1, 2"));
    std::list<std::tuple<std::optional<int>>> rows;
    EXPECT_FALSE(database::get_rows_typed(q.get(), rows));
    EXPECT_TRUE(rows.empty());
}

TEST(Connection, UnsignedIdsKeepTheirBits)
{
    auto db = memory_db();
    ASSERT_TRUE(db->exec(QStringLiteral("CREATE TABLE t (v INTEGER)")));
    database::query ins = db->prepare(QStringLiteral("INSERT INTO t VALUES (?)"));
    // The bind stores the same 32 bits as a signed number: 4294967295 - 4294967296 = -1.
    ASSERT_TRUE(bind_value(ins.get(), 1, quint32(4294967295u)));
    ASSERT_EQ(db->step(ins.get()), SQLITE_DONE);

    database::query sel = db->prepare(QStringLiteral("SELECT v FROM t"));
    std::list<std::tuple<std::optional<int>>> rows;
    ASSERT_TRUE(database::get_rows_typed(sel.get(), rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<0>(rows.front()), -1);
    // The cast back to quint32 works modulo 2^32, so -1 becomes 4294967295 again. Code that reads
    // such ids has to do this cast itself.
    EXPECT_EQ(static_cast<quint32>(*std::get<0>(rows.front())), 4294967295u);
}

TEST(Connection, StatementsAreKeptAndLentOutResetAndUnbound)
{
    auto db = memory_db();
    ASSERT_TRUE(db->exec(QStringLiteral("CREATE TABLE t (v INTEGER)")));
    ASSERT_TRUE(db->exec(QStringLiteral("INSERT INTO t VALUES (1), (2), (3)")));
    const QString text = QStringLiteral("SELECT v FROM t WHERE v >= ? ORDER BY v");
    // Kept for comparing addresses after q has been given back; it is not stepped or freed through
    // this pointer.
    sqlite3_stmt* first = nullptr;
    {
        database::query q = db->prepare(text);
        // With 2 bound the statement yields rows 2 and 3. One step reads the first and leaves the
        // second pending, which is the state the hand-back has to clear.
        ASSERT_TRUE(bind_value(q.get(), 1, 2));
        ASSERT_EQ(db->step(q.get()), SQLITE_ROW); // left in the middle of its rows
        first = q.get();
    }
    {
        // The block above has ended, so q is back with the connection before the same text is
        // asked for again.
        database::query again = db->prepare(text);
        EXPECT_EQ(again.get(), first) << "the same text lends the kept statement";
        // Given back reset and unbound: a NULL bound matches nothing.
        EXPECT_EQ(db->step(again.get()), SQLITE_DONE);
        // The same text while the kept one is out: a statement of its own.
        database::query second = db->prepare(text);
        ASSERT_TRUE(second);
        EXPECT_NE(second.get(), first);
        // Binding 3 leaves one matching row and shows that the second statement has parameters of
        // its own. It too goes back in the middle of its rows.
        ASSERT_TRUE(bind_value(second.get(), 1, 3));
        ASSERT_EQ(db->step(second.get()), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(second.get(), 0), 3);
    }
    // Nothing lent is left stepping: a writer is not held up by a read lock.
    EXPECT_NE(sqlite3_next_stmt(db->handle, nullptr), nullptr);
    // Walks the statements still open on the connection, starting from a null pointer. A statement
    // counts as busy once stepped and neither finished nor reset, so second would show up here if
    // giving it back did not reset it. The check before the loop makes sure there is something to
    // walk.
    for (sqlite3_stmt* st = sqlite3_next_stmt(db->handle, nullptr); st; st = sqlite3_next_stmt(db->handle, st))
        EXPECT_FALSE(sqlite3_stmt_busy(st));
}

TEST(Connection, KeptStatementsAreBoundedAndRefusedTextsAreNot)
{
    auto db = memory_db();
    // The texts differ by their number, so none is reused. Each returned query is a temporary that
    // is given back at the end of its line, before the next one is prepared.
    for (std::size_t i = 0; i < database::kept_statements_max + 20; ++i)
        ASSERT_TRUE(db->prepare(QStringLiteral("SELECT %1").arg(i)));
    int statements = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db->handle, nullptr); st; st = sqlite3_next_stmt(db->handle, st))
        ++statements;
    // The count comes from SQLite and not from the wrapper's own bookkeeping: surplus statements
    // must really be finalized, not just forgotten.
    EXPECT_EQ(statements, static_cast<int>(database::kept_statements_max));
    // A text SQLite cannot compile gives an empty query, so callers must test the result before
    // using it.
    EXPECT_FALSE(db->prepare(QStringLiteral("SELECT FROM nowhere")));
}

TEST(Connection, TimesAreSixtyFourBitAndInvalidIsMinusOne)
{
    // 4102444800 is above 2147483647, the largest signed 32-bit value, so any 32-bit step on the
    // way would change it.
    const QDateTime after_2038 = QDateTime::fromSecsSinceEpoch(4102444800LL); // 2100-01-01
    EXPECT_EQ(time_to_column(after_2038), 4102444800LL);
    EXPECT_EQ(time_from_column(4102444800LL), after_2038);
    // An invalid time does not survive the round trip: it is written as -1 and read as 4294967295,
    // a valid moment in 2106. Code that reads times cannot rely on isValid() to find unset ones.
    EXPECT_EQ(time_to_column(QDateTime()), -1);
    // The invalid marker reads back as all ones, as older files hold it.
    EXPECT_EQ(time_from_column(-1).toSecsSinceEpoch(), 4294967295LL);
}

TEST(Connection, AFailureIsARefusalOfTheRowsOnlyWhenTheEngineRefusedWhatTheyHold)
{
    // Told by the engine's extended result code where the failure is raised.
    struct Case {
        const char* name;
        int code;
        bool refused_rows;
    };
    // An extended code carries its primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE is 2067,
    // and 2067 & 255 is 19, SQLITE_CONSTRAINT. The unknown 1234567 has 135 there, which is no
    // refusal of rows.
    const Case cases[] = {
        {"unique constraint", SQLITE_CONSTRAINT_UNIQUE, true},
        {"not null constraint", SQLITE_CONSTRAINT_NOTNULL, true},
        {"a trigger's RAISE", SQLITE_CONSTRAINT_TRIGGER, true},
        {"plain constraint", SQLITE_CONSTRAINT, true},
        {"datatype mismatch", SQLITE_MISMATCH, true},
        {"too big", SQLITE_TOOBIG, true},
        {"table gone with its file", SQLITE_ERROR, false},
        {"not a database", SQLITE_NOTADB, false},
        {"I/O error", SQLITE_IOERR, false},
        {"directory sync", SQLITE_IOERR_DIR_FSYNC, false},
        {"full", SQLITE_FULL, false},
        {"read-only", SQLITE_READONLY, false},
        {"file moved", SQLITE_READONLY_DBMOVED, false},
        {"busy", SQLITE_BUSY, false},
        {"locked", SQLITE_LOCKED, false},
        {"cannot open", SQLITE_CANTOPEN, false},
        {"corrupt", SQLITE_CORRUPT, false},
        {"permission", SQLITE_PERM, false},
        {"authorization", SQLITE_AUTH, false},
        {"a code not known", 1234567, false},
        {"no code", 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(database::kind_of(c.code) == storage_failure::refused_rows, c.refused_rows) << c.name;
}

// Every lock lowered in the process wakes a waiter, so under load a statement may be tried
// thousands of times a second: its patience is a time, or a busy process would give up at once.
TEST(Connection, BusyHandlerKeepsTryingForItsTimeHoweverOftenALockIsLowered)
{
    // Time stands at 1000 ms and moves when the test advances it, so thousands of tries take no
    // time at all.
    tarvex::FixedMonotonicScope clock(1000);
    database db(":memory:");
    // The order matters: the release has to come after tryingLock() to count as one that happened
    // during this try. The handler's result goes to SQLite as a busy callback's does: 1 means try
    // again, 0 means give up.
    const auto tryWokenAtOnce = [&db](int count) {
        lock_releases::tryingLock();
        lock_releases::released(); // another connection lowered a lock meanwhile: no wait
        return database::busy_handler(&db, count);
    };
    // The steps of 4999 and 1 ms below rest on this value, so the test stops here if it changes.
    ASSERT_EQ(db.busy_patience_ms, 5000);
    // Count 0 marks the first try of a statement and starts its waiting time, here at 1000 ms.
    EXPECT_EQ(tryWokenAtOnce(0), 1);
    for (int count = 1; count <= 5000; ++count)
        ASSERT_EQ(tryWokenAtOnce(count), 1) << "given up after " << count << " tries in no time";
    // The clock now reads 5999, which is 4999 ms after the first try and still inside the
    // patience. One more millisecond makes it 5000, and the limit itself already counts as over.
    tarvex::Clock::advanceMonotonicMs(4999);
    EXPECT_EQ(tryWokenAtOnce(5001), 1);
    tarvex::Clock::advanceMonotonicMs(1);
    EXPECT_EQ(tryWokenAtOnce(5002), 0) << "5 s after the first try";
    EXPECT_EQ(tryWokenAtOnce(0), 1) << "the next statement waits afresh";
}

TEST(MessageHash, DigestOfPayloadAndLittleEndianIntegers)
{
    // Expected digests computed independently (MD5 of the listed bytes).
    struct Case {
        const char* name;
        int modem_id;
        int iterator;
        QByteArray payload;
        int type;
        const char* md5;
    };
    // The labels give the byte order: payload first, then the three integers in four little-endian
    // bytes each. The first case hashes 41 42, 01 00 00 00, 02 00 00 00, 03 00 00 00; in the last,
    // -1 gives FF FF FF FF and 229 gives E5 00 00 00.
    const Case cases[] = {
        {"example 41 42 | 1 | 2 | 3", 1, 2, QByteArray("AB"), 3, "8deb5c82741284824879ea08c286befa"},
        {"empty payload hashes the 12 integer bytes", 1, 2, QByteArray(), 3, "2a1dd1e1e59d0a384c26951e316cd7e6"},
        {"negative id, packed iterator", -1, 229, QByteArray(), 1, "4eab840b0918ef930e84695958993402"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(calculate_hash_for_messages(c.modem_id, c.iterator, c.payload, c.type).toHex(), QByteArray(c.md5))
            << c.name;
}

TEST(MessageHash, SqlFunctionGivesTheSameBlob)
{
    auto db = memory_db();
    // SQLite resolves function names when a statement is prepared, and per connection, so
    // registration has to come before the first prepare below.
    ASSERT_TRUE(register_message_hash(db->handle));
    // The same digests as above, computed independently; NULL as payload hashes as empty.
    const std::pair<const char*, const char*> cases[] = {
        {"1, 2, x'4142', 3", "8DEB5C82741284824879EA08C286BEFA"},
        {"1, 2, x'', 3", "2A1DD1E1E59D0A384C26951E316CD7E6"},
        {"1, 2, NULL, 3", "2A1DD1E1E59D0A384C26951E316CD7E6"},
        {"-1, 229, x'', 1", "4EAB840B0918EF930E84695958993402"},
    };
    for (const auto& c : cases) {
        database::query q =
            db->prepare(QStringLiteral("SELECT hex(calculate_hash_for_messages(%1))").arg(QLatin1String(c.first)));
        std::list<std::tuple<std::optional<QString>>> rows;
        ASSERT_TRUE(database::get_rows_typed(q.get(), rows)) << c.first;
        EXPECT_EQ(std::get<0>(rows.front()), QString::fromLatin1(c.second)) << c.first;
    }
}

TEST(StorageErrors, StatementErrorKeepsBothTextsAcrossThreads)
{
    std::unique_ptr<QException> carried;
    // The lambda writes carried by reference without a lock; that holds because the main thread
    // reads it after join(). The exception must be caught inside the thread, since one that
    // escapes a std::thread ends the process.
    std::thread worker([&] {
        try {
            throw db_general_error(QStringLiteral("SELECT 1"), QStringLiteral("boom"));
        } catch (const QException& e) {
            // Caught by its base type, so clone() has to copy the real type, or the handler for
            // db_general_error below would not match. The unique_ptr takes ownership of the copy.
            carried.reset(e.clone());
        }
    });
    worker.join();
    ASSERT_TRUE(carried);
    try {
        // raise() throws from the copy after the original exception and its thread are gone, so
        // both texts must be held by value.
        carried->raise();
        FAIL() << "raise() returned";
    } catch (const db_general_error& e) {
        EXPECT_STREQ(e.what(), "<query>SELECT 1</query><drivertext>boom</drivertext>");
        EXPECT_EQ(e.driver_text(), QStringLiteral("boom"));
    }
}
