// The message repository on a real file: stored form, duplicate window and its index,
// retention by age, scoped queries and single deletes.
#include "clock.h"
#include "database.h"
#include "exceptions.h"
#include "iultr_repository.h"
#include "plugin_fixture.h"

namespace {

// A fixed present, given to the clock in the retention tests, so that ages and bounds come out the
// same on each run.
const qint64 now_s = 1700000000;

// The tests below count on sample_message filling in station 7, iterator 3 and a time_saved one
// second after time_detected. The payload is given with its length, so its size does not depend on
// a terminating zero.
ultr_model message(quint32 modem, qint64 detected, EntryType type = EntryType::UL_Uniq,
                   QByteArray payload = QByteArray("\x11\x22\x33", 3))
{
    return sample_message(modem, detected, type, payload);
}

class UltrRepository : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        storage = open();
        repo = storage->CreateUltrRepository(admin());
    }
    // Ordered by id, which follows the order of insertion, so the expected lists can be written in
    // the order the messages were added.
    QStringList stored(const QString& columns = "modem_id, time_detected, type")
    {
        return rows_on(*storage, QStringLiteral("SELECT %1 FROM messages ORDER BY id").arg(columns));
    }
    // Client 5 sees device 100 only.
    void link_client_5_to_device_100()
    {
        // Device 200 exists but is not linked. Its messages are thus hidden from client 5 by the
        // missing link, not because the device is unknown.
        for (const char* sql : {"INSERT INTO clients (id, apikey, role) VALUES (5, 'k5', 1)",
                                "INSERT INTO radiomodems (id) VALUES (100)",
                                "INSERT INTO radiomodems (id) VALUES (200)",
                                "INSERT INTO client_devices (client_id, device_id) VALUES (5, 100)"})
            ASSERT_TRUE(storage->connection()->exec(sql)) << sql;
    }

    std::shared_ptr<SqliteDatabaseDirect> storage;
    std::shared_ptr<IUltrRepository> repo;
};

} // namespace

TEST_F(UltrRepository, StoredFormOfOneMessage)
{
    // The largest unsigned 32-bit id is stored as the signed -1 and must be read back as
    // 4294967295.
    ultr_model m = message(4294967295u, now_s);
    // The three flags have no columns of their own; they are stored in the upper bits of the
    // iterator. With iterator 5 this gives 128 + 64 + 32 + 5 = 229.
    m.f_system = m.f_ack = m.f_multi = true;
    m.iterator = 5;
    // Signal values are stored as whole numbers cut toward zero, so -7.9 becomes -7 and -120.6
    // becomes -120. The fraction cannot be recovered on reading.
    m.snr = -7.9f;
    m.rssi = -120.6f;
    m.comment = QString();
    repo->AddMessage(m);

    EXPECT_EQ(stored("modem_id, iterator, snr, rssi, comment, typeof(time_detected)"),
              QStringList{"-1|229|-7|-120||integer"});
    // The upper end of the range equals the time of the message, so getting it back also shows
    // that the range includes its end.
    const auto back = repo->GetMessages(QDateTime::fromSecsSinceEpoch(0), QDateTime::fromSecsSinceEpoch(now_s), {},
                                        {}, {}, 10, true, false);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].modem_id, 4294967295u);
    // Reading does not take the stored number apart: the iterator comes back as 229 and the flags
    // stay false. A message read and written again is therefore not the same as the one first
    // received.
    EXPECT_EQ(back[0].iterator, 229u);
    EXPECT_FALSE(back[0].f_system || back[0].f_ack || back[0].f_multi);
    EXPECT_FLOAT_EQ(back[0].snr, -7.0f);
    EXPECT_EQ(back[0].payload, m.payload);
    EXPECT_EQ(back[0].time_detected.toSecsSinceEpoch(), now_s);
    EXPECT_EQ(back[0].time_saved.toSecsSinceEpoch(), now_s + 1);
    EXPECT_EQ(back[0].phy, m.phy);
    EXPECT_TRUE(back[0].comment.isEmpty());
}

TEST_F(UltrRepository, EmptyPayloadAndEmptyBatchAreFine)
{
    EXPECT_NO_THROW(repo->AddMessages({}));
    EXPECT_NO_THROW(repo->AddMessages({message(1, now_s, EntryType::UL_Uniq, QByteArray())}));
    // A length of 0 means that an empty blob was stored, since the length of a NULL would itself
    // be NULL. The single row also shows that the empty batch added none.
    EXPECT_EQ(stored("length(payload)"), QStringList{"0"});
}

TEST_F(UltrRepository, ABatchOfSeveralStatementsIsStoredWholeInListOrder)
{
    // More rows than one statement carries, and a rest: each row keeps its own values.
    std::list<ultr_model> batch;
    QStringList expected;
    for (int i = 0; i < 37; ++i) {
        // Kind, payload length, iterator and comment repeat at different intervals, so values
        // bound to the wrong row or column show up. For i = 7 the row is modem 107, seven seconds
        // on, kind ULAPP, iterator 7, payload 6868 and comment c7.
        ultr_model m = message(quint32(100 + i), now_s + i, i % 2 ? EntryType::ULAPP : EntryType::UL_Uniq,
                               QByteArray(i % 5, char('a' + i % 26)));
        // Kept below 32, so that the iterator stays clear of the bits that hold the flags.
        m.iterator = quint32(i % 32);
        m.comment = i % 3 ? QStringLiteral("c%1").arg(i) : QString();
        batch.push_back(m);
        expected << QStringLiteral("%1|%2|%3|%4|%5|%6")
                        .arg(100 + i)
                        .arg(now_s + i)
                        .arg(int(m.type))
                        .arg(i % 32)
                        .arg(QString::fromLatin1(m.payload.toHex().toUpper()))
                        .arg(m.comment);
    }
    repo->AddMessages(batch);
    EXPECT_EQ(stored("modem_id, time_detected, type, iterator, hex(payload), comment"), expected);
    // Ids running from 1 to 37 without a gap show that the rows were inserted in list order,
    // across the borders between statements.
    EXPECT_EQ(stored("id"), [] {
        QStringList ids;
        for (int i = 1; i <= 37; ++i)
            ids << QString::number(i);
        return ids;
    }());
}

TEST_F(UltrRepository, MissingValuesReadAsDefaultsOrFail)
{
    // Written with plain SQL, since the numeric fields of the model could not carry the text
    // 'n/a'. SQLite stores it as it is even in a numeric column.
    ASSERT_TRUE(storage->connection()->exec(
        "INSERT INTO messages (modem_id, station_id, time_detected, time_saved, type, iterator, payload, snr, rssi, "
        "freq, phy, comment) VALUES (1, 7, 100, 100, 1, 0, x'', 'n/a', 'n/a', 0, 21, NULL)"));
    auto back = repo->GetMessages(QDateTime::fromSecsSinceEpoch(0), QDateTime::fromSecsSinceEpoch(200), {}, {}, {}, 10,
                                  true, false);
    ASSERT_EQ(back.size(), 1u);
    // An unreadable snr or rssi falls back to -1, a value that cannot be told from a measured -1.
    EXPECT_FLOAT_EQ(back[0].snr, -1.0f);
    EXPECT_FLOAT_EQ(back[0].rssi, -1.0f);
    EXPECT_TRUE(back[0].comment.isEmpty());

    // phy has no such fallback: text in it makes the whole query throw, not just skip the row.
    ASSERT_TRUE(storage->connection()->exec("UPDATE messages SET phy='x'"));
    EXPECT_THROW(repo->GetMessages(QDateTime::fromSecsSinceEpoch(0), QDateTime::fromSecsSinceEpoch(200), {}, {}, {},
                                   10, true, false),
                 std::bad_optional_access);
}

TEST_F(UltrRepository, DuplicateWindowIsStrictlyUnderSixtySeconds)
{
    // The one stored message sits in the middle of the window. The probes are not added by the
    // test, so each of them is compared with this message alone.
    repo->AddMessages({message(9, now_s)});
    struct Case {
        const char* name;
        ultr_model probe;
        bool unique;
    };
    // Two messages count as the same when modem, iterator, payload and kind agree and their
    // detection times differ by less than 60 seconds in either direction. A difference of 59 is a
    // duplicate, one of 60 is not.
    const Case cases[] = {
        {"59 s later", message(9, now_s + 59), false},
        {"59 s earlier", message(9, now_s - 59), false},
        {"same second", message(9, now_s), false},
        {"60 s later", message(9, now_s + 60), true},
        {"60 s earlier", message(9, now_s - 60), true},
        {"other kind", message(9, now_s, EntryType::UL_Copy), true},
        {"other payload", message(9, now_s, EntryType::UL_Uniq, QByteArray("\x11", 1)), true},
        {"other device", message(10, now_s), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(repo->IsMessageUniq(c.probe), c.unique) << c.name;

    // The ack flag changes the stored iterator and with it the identity of the message, even
    // though modem, payload, kind and time are unchanged.
    ultr_model flagged = message(9, now_s);
    flagged.f_ack = true;
    EXPECT_TRUE(repo->IsMessageUniq(flagged)) << "the header flags are part of the stored iterator";
}

TEST_F(UltrRepository, DuplicateTestIsAnsweredFromTheHashIndex)
{
    // SQLite uses an index on an expression only if the query spells the expression as the index
    // does. A change to the arguments of the hash function or their order must therefore be made
    // in both, or the test for duplicates falls back to scanning the table. The compared hash does
    // not matter, as EXPLAIN QUERY PLAN does not run the query.
    const QStringList plan = rows_on(*storage,
                                     "EXPLAIN QUERY PLAN SELECT 1 FROM main.messages WHERE "
                                     "calculate_hash_for_messages(modem_id,iterator,payload,type) = x'00' "
                                     "AND abs(time_detected-5)<60");
    ASSERT_FALSE(plan.isEmpty());
    EXPECT_TRUE(plan.join('\n').contains("USING INDEX unique_mes_idx")) << plan.join('\n').toStdString();
}

TEST_F(UltrRepository, RetentionDeletesAtOrBeforeTheAgeInWholeMinutes)
{
    // The clock scope takes milliseconds, while the messages are built from seconds.
    tarvex::FixedClockScope clock(now_s * 1000);
    struct Case {
        const char* name;
        double days;
        qint64 minutes;
    };
    // Days are turned into minutes and cut to whole ones: 0.5 days are 720 minutes, while 0.0001
    // days are 0.144 minutes and count as 0. An age of 0 puts the bound at the present and deletes
    // whatever is not in the future.
    const Case cases[] = {
        {"a year", 365, 525600},
        {"half a day", 0.5, 720},
        {"under a minute truncates to 0", 0.0001, 0},
        {"zero", 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(storage->connection()->exec("DELETE FROM messages"));
        const qint64 bound = now_s - c.minutes * 60;
        // One message just before the bound, one on it and one just after. Only the last may stay,
        // which fixes the comparison as at or before.
        repo->AddMessages({message(1, bound - 1), message(2, bound), message(3, bound + 1)});
        // The empty list of kinds means no restriction by kind, not that nothing is to be deleted.
        repo->DeleteMessages(c.days, {});
        EXPECT_EQ(stored("modem_id"), QStringList{"3"}) << c.name;
    }
}

TEST_F(UltrRepository, NegativeRetentionAgeDeletesNothing)
{
    tarvex::FixedClockScope clock(now_s * 1000);
    repo->AddMessages({message(1, now_s - 86400), message(2, now_s)});
    // Taken literally, an age of -1 day would put the bound one day into the future and delete
    // both messages. A negative age has to work as a switch for no deletion instead.
    repo->DeleteMessages(-1, {});
    EXPECT_EQ(stored("modem_id"), (QStringList{"1", "2"}));
}

TEST_F(UltrRepository, RetentionByKindAlsoTakesUnclassifiedRows)
{
    tarvex::FixedClockScope clock(now_s * 1000);
    // 721 minutes, one more than the 720 of the half day used below, so these messages are just
    // past the age.
    const qint64 old = now_s - 721 * 60;
    repo->AddMessages({message(1, old, EntryType::ULAPP), message(2, old, EntryType::UL_Uniq),
                       message(3, old, static_cast<EntryType>(-1)), message(4, now_s, EntryType::ULAPP)});
    // Message 1 goes for its kind and message 3 because its kind is -1, which matches whichever
    // kind is asked for. Message 2 is old but of another kind, and message 4 has the right kind
    // but is too recent.
    repo->DeleteMessages(0.5, {EntryType::ULAPP});
    EXPECT_EQ(stored("modem_id"), (QStringList{"2", "4"}));
}

TEST_F(UltrRepository, QueryByTimeSavedNeedsExactlyOneModem)
{
    const QDateTime from = QDateTime::fromSecsSinceEpoch(0), to = QDateTime::fromSecsSinceEpoch(now_s + 100);
    // Both no modem and more than one are refused with an exception when the last argument selects
    // time_saved. The same query by time_detected accepts either.
    for (const std::vector<int>& modems : {std::vector<int>{}, std::vector<int>{1, 2}}) {
        try {
            repo->GetMessages(from, to, modems, {}, {}, 10, true, true);
            FAIL() << modems.size() << " modems accepted";
        } catch (const db_general_error& e) {
            EXPECT_STREQ(e.what(), "<query>Error while selecting messages</query><drivertext>No modem ID "
                                   "defined</drivertext>");
        }
    }
    ultr_model a = message(1, now_s), b = message(1, now_s + 10), other = message(2, now_s);
    // Saved in the opposite order to detection: a is detected first but saved 30 seconds after b.
    // The result b, a can therefore come only from sorting by time_saved.
    a.time_saved = QDateTime::fromSecsSinceEpoch(now_s + 50);
    b.time_saved = QDateTime::fromSecsSinceEpoch(now_s + 20);
    repo->AddMessages({a, b, other});
    const auto back = repo->GetMessages(from, to, {1}, {}, {}, 10, true, true);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].time_saved.toSecsSinceEpoch(), now_s + 20);
    EXPECT_EQ(back[1].time_saved.toSecsSinceEpoch(), now_s + 50);
}

TEST_F(UltrRepository, QueryFiltersOrderAndLimit)
{
    // The message at +500 lies outside the range, the one at +2 belongs to another modem, and the
    // one at +3 has no known kind. Those at 0 and +3 sit on the two ends of the range and must
    // both be found.
    repo->AddMessages({message(1, now_s), message(1, now_s + 1, EntryType::ULAPP), message(2, now_s + 2),
                       message(1, now_s + 3, static_cast<EntryType>(-1)), message(1, now_s + 500)});
    const QDateTime from = QDateTime::fromSecsSinceEpoch(now_s), to = QDateTime::fromSecsSinceEpoch(now_s + 3);
    auto times = [](const std::vector<ultr_model>& v) {
        QList<qint64> out;
        for (const auto& m : v)
            out << m.time_detected.toSecsSinceEpoch() - now_s;
        return out;
    };
    EXPECT_EQ(times(repo->GetMessages(from, to, {}, {}, {}, 10, false, false)), (QList<qint64>{3, 2, 1, 0}));
    // The message at +3 is returned although its kind is -1 and UL_Uniq was asked for.
    // Unclassified rows pass the filter by kind here just as they do in retention.
    EXPECT_EQ(times(repo->GetMessages(from, to, {}, {}, {EntryType::UL_Uniq}, 10, true, false)),
              (QList<qint64>{0, 2, 3}));
    // Modem 1 has matches at 0, 1 and 3 seconds. The limit is applied after sorting, so the two
    // earliest remain.
    EXPECT_EQ(times(repo->GetMessages(from, to, {1}, {}, {}, 2, true, false)), (QList<qint64>{0, 1}));
    EXPECT_EQ(times(repo->GetMessages(from, to, {}, {8}, {}, 10, true, false)), QList<qint64>{});
    // A limit of 0 means no rows, unlike in the station list, where it means no paging.
    EXPECT_EQ(times(repo->GetMessages(from, to, {}, {7}, {}, 0, true, false)), QList<qint64>{});
}

TEST_F(UltrRepository, AQueryReadsNoRowPastItsLimit)
{
    // A caller that can answer only so many rows asks for one more than that and refuses when
    // it gets it: the rows past the limit must never be read, whatever the store holds.
    link_client_5_to_device_100();
    std::list<ultr_model> batch;
    for (int i = 0; i < 60; ++i)
        batch.push_back(message(100, now_s + i, EntryType::ULAPP));
    repo->AddMessages(batch);

    // The rows the engine hands out on this connection, counted as they are stepped.
    int rowsRead = 0;
    // SQLite calls the trace once for each row a statement returns. The step that reports the end
    // is not counted, so a query that stops exactly at its limit gives the limit itself.
    sqlite3_trace_v2(
        storage->connection()->handle, SQLITE_TRACE_ROW,
        [](unsigned, void* count, void*, void*) {
            ++*static_cast<int*>(count);
            return 0;
        },
        &rowsRead);

    struct Case {
        const char* name;
        QList<client_model> scope;
        int limit;
        int read;
    };
    // The expected number is the smaller of the limit and the 60 stored messages. The user's case
    // shows that the scope is applied inside the query: fetching rows and dropping those out of
    // scope afterwards would read more.
    const Case cases[] = {
        {"nothing asked", admin(), 0, 0},
        {"one row", admin(), 1, 1},
        {"the most that fit and one more", admin(), 11, 11},
        {"more than is stored", admin(), 1000, 60},
        {"a user's scope: the same", user(5), 11, 11},
    };
    const QDateTime from = QDateTime::fromSecsSinceEpoch(0), to = QDateTime::fromSecsSinceEpoch(now_s + 100);
    for (const Case& c : cases) {
        // Reset before the repository is created, so rows fetched for a separate look at the
        // client's links would be counted too.
        rowsRead = 0;
        const auto rows =
            storage->CreateUltrRepository(c.scope)->GetMessages(from, to, {}, {}, {EntryType::ULAPP}, c.limit, false, false);
        EXPECT_EQ(int(rows.size()), c.read) << c.name;
        // The size of the result alone would not reveal a row that was read and thrown away, so
        // the number of rows stepped is checked as well.
        EXPECT_EQ(rowsRead, c.read) << c.name;
    }
    // The trace holds a pointer to the local counter, while the storage outlives this function. It
    // has to be switched off before the counter goes out of scope.
    sqlite3_trace_v2(storage->connection()->handle, 0, nullptr, nullptr);
}

TEST_F(UltrRepository, ClientScopeLimitsQueriesAndDeletes)
{
    link_client_5_to_device_100();
    repo->AddMessages({message(100, now_s), message(200, now_s)});
    const QDateTime from = QDateTime::fromSecsSinceEpoch(0), to = QDateTime::fromSecsSinceEpoch(now_s);

    struct Case {
        const char* name;
        QList<client_model> scope;
        std::vector<int> modems;
        std::vector<EntryType> types;
        size_t rows;
    };
    // An empty list of modems means whatever the scope allows, and naming a modem cannot widen the
    // scope: client 5 asking for 200 gets nothing. An empty scope sees nothing, while one
    // administrator in the list lifts the limit for all of it.
    const Case cases[] = {
        {"linked device only", user(5), {}, {}, 1},
        {"unique uplinks only, uncapped", user(5), {}, {EntryType::UL_Uniq}, 1},
        {"asking for another device", user(5), {200}, {}, 0},
        {"client without links", user(6), {}, {}, 0},
        {"empty scope", {}, {}, {}, 0},
        {"administrator among users", user(6) + admin(), {}, {}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(storage->CreateUltrRepository(c.scope)->GetMessages(from, to, c.modems, {}, c.types, 10, true, false).size(),
                  c.rows)
            << c.name;

    auto scoped = storage->CreateUltrRepository(user(5));
    // A delete outside the scope is silent. The caller gets no sign that nothing was removed, so
    // the rows themselves have to be checked.
    EXPECT_NO_THROW(scoped->DeleteMessage(QDateTime::fromSecsSinceEpoch(now_s), 200, EntryType::UL_Uniq, 7, 3));
    EXPECT_EQ(stored("modem_id").size(), 2) << "a device outside the scope is not deleted";
    scoped->DeleteMessage(QDateTime::fromSecsSinceEpoch(now_s), 100, EntryType::UL_Uniq, 7, 3);
    EXPECT_EQ(stored("modem_id"), QStringList{"200"});
}

TEST_F(UltrRepository, DeleteMessageTakesOnlyTheIteratorAskedFor)
{
    ultr_model first = message(1, now_s), second = message(1, now_s);
    // The two messages agree in time, modem, kind and station, so the iterator is all that tells
    // them apart. Without it in the condition the delete would take both.
    second.iterator = 4;
    repo->AddMessages({first, second});
    repo->DeleteMessage(QDateTime::fromSecsSinceEpoch(now_s), 1, EntryType::UL_Uniq, 7, 4);
    EXPECT_EQ(stored("iterator"), QStringList{"3"});
}
