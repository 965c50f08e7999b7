// The downlink repository on a real file.
#include "clock.h"
#include "database.h"
#include "exceptions.h"
#include "idlapp_repository.h"
#include "plugin_fixture.h"

#include <functional>

namespace {

// Seconds since the epoch, the unit in which the posted_time column is read back below.
// FixedClockScope is given this value times 1000.
const qint64 now_s = 1700000000;

// Fills the fields that survive a round trip with values a lost column would not give back by
// accident. frequency, priority, protocol and max_payload_len stay at the model's own defaults. A
// caller may cast a number outside the named statuses, as the retention test does with 9.
dlapp_model downlink(const QString& tag, quint32 modem, qint64 posted,
                     dlapp_model::DLAppStatus status = dlapp_model::dl_queued)
{
    dlapp_model d;
    d.tag_id = tag;
    d.modem_id = modem;
    d.station_id = 7;
    // The length is passed so that the array holds exactly these two bytes; hex(payload) then
    // reads AABB.
    d.payload = QByteArray("\xAA\xBB", 2);
    d.flags = 0xC3;
    d.posted_time = QDateTime::fromSecsSinceEpoch(posted);
    d.noise = -110;
    d.snr = 9;
    d.status = status;
    d.placeholder = downlink_placeholder::fromText(QStringLiteral("2,TIME"));
    return d;
}

// Opens a database for each test and a repository with the administrator's scope on it. Tests that
// need another scope create a second repository on the same storage, so both see the same rows.
class DlappRepository : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        storage = open();
        repo = storage->CreateDlappRepository(admin());
    }
    // Reads the table with plain SQL, so the result does not depend on the repository's own
    // filters. Sorting by tag makes the expected lists independent of insertion order.
    QStringList tags()
    {
        return rows_on(*storage, "SELECT tag_id FROM downlinks ORDER BY tag_id");
    }
    // Keeps the order of the list, which lets the query test check newest first; a caller that
    // does not care about order sorts the result itself.
    static QStringList tags_of(const std::list<dlapp_model>& list)
    {
        QStringList out;
        for (const auto& d : list)
            out << d.tag_id;
        return out;
    }

    std::shared_ptr<SqliteDatabaseDirect> storage;
    std::shared_ptr<IDlappRepository> repo;
};

} // namespace

// Modem id 4294967295 is the largest quint32, so a column read back through a signed 32-bit value
// would show up as a difference.
TEST_F(DlappRepository, StoresStoredFieldsAndDefaultsTheRest)
{
    dlapp_model d = downlink("t1", 4294967295u, now_s);
    // These four fields are set to values that must not come back: 869000000 is read as 0,
    // priority 1 as 2, MULTIPORT as empty and 40 as 0.
    d.frequency = 869000000;
    d.priority = 1;
    d.protocol = QStringLiteral("MULTIPORT");
    d.max_payload_len = 40;
    repo->AddMessage(d);

    const dlapp_model back = repo->GetMessage("t1");
    EXPECT_EQ(back.modem_id, 4294967295u);
    EXPECT_EQ(back.payload, d.payload);
    EXPECT_EQ(back.flags, 0xC3);
    EXPECT_EQ(back.posted_time.toSecsSinceEpoch(), now_s);
    EXPECT_EQ(back.status, dlapp_model::dl_queued);
    EXPECT_EQ(back.placeholder.text(), "2,TIME");
    EXPECT_EQ(back.noise, -110);
    EXPECT_EQ(back.snr, 9);
    EXPECT_EQ(back.frequency, 0);
    EXPECT_EQ(back.priority, 2);
    EXPECT_TRUE(back.protocol.isEmpty());
    EXPECT_EQ(back.max_payload_len, 0);
}

TEST_F(DlappRepository, NullPlaceholderIsStoredEmpty)
{
    dlapp_model d = downlink("t1", 1, now_s);
    d.placeholder = downlink_placeholder();
    repo->AddMessage(d);
    // typeof tells an empty string from NULL: a NULL column would give "null|" here, not "text|".
    EXPECT_EQ(rows_on(*storage, "SELECT typeof(placeholder), placeholder FROM downlinks"), QStringList{"text|"});
    EXPECT_TRUE(repo->GetMessage("t1").placeholder.isEmpty());
}

TEST_F(DlappRepository, RowWrittenWithNullPlaceholderStillLoads)
{
    // Rows written by older servers or by hand may leave the column NULL; the start-up
    // load of queued downlinks must not fail on them.
    ASSERT_TRUE(storage->connection()->exec(
        "INSERT INTO downlinks (tag_id, modem_id, payload, status, placeholder) VALUES ('old', 7, x'01', 1, NULL)"));
    const std::list<dlapp_model> queued = repo->GetAllQueuedMessages();
    // Fatal on a mismatch, because front() on an empty list is undefined.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued.front().tag_id, "old");
    EXPECT_TRUE(queued.front().placeholder.isEmpty());
}

TEST_F(DlappRepository, UpdateReplacesAndAddRefusesAStoredTag)
{
    // With no row for the tag yet, UpdateMessage inserts one. The next call has the same tag,
    // device and posting time, so it replaces that row: the count stays 1 and the status goes from
    // 1 to 4.
    repo->UpdateMessage(downlink("t1", 1, now_s, dlapp_model::dl_queued));
    repo->UpdateMessage(downlink("t1", 1, now_s, dlapp_model::dl_success));
    EXPECT_EQ(rows_on(*storage, "SELECT count(*), max(status) FROM downlinks"), QStringList{"1|4"});
    try {
        repo->AddMessage(downlink("t1", 1, now_s));
        FAIL() << "stored tag accepted";
    } catch (const db_general_error& e) {
        EXPECT_EQ(e.driver_text(), "UNIQUE constraint failed: downlinks.tag_id");
    }
}

// A status write changes only its own downlink's row (same tag, device and posting time);
// another downlink with a stored tag is refused and the stored row stays as it was.
TEST_F(DlappRepository, AStoredTagIsNeverTakenOverByAnotherDownlink)
{
    // Covers the identity columns as well as the payload and status, so that any part of a
    // takeover shows as a changed string.
    const QString row_of_t1 = "SELECT modem_id, station_id, hex(payload), status, posted_time FROM downlinks "
                              "WHERE tag_id='t1'";
    repo->UpdateMessage(downlink("t1", 1, now_s, dlapp_model::dl_queued));
    const QStringList stored = rows_on(*storage, row_of_t1);
    ASSERT_EQ(stored, QStringList{QString("1|7|AABB|1|%1").arg(now_s)});

    dlapp_model other_device = downlink("t1", 2, now_s);
    // A payload other than AABB makes an overwritten row visible in hex(payload).
    other_device.payload = QByteArray("\x01", 1);
    // Same tag and same device, posted one second later: the posting time alone makes it another
    // downlink.
    dlapp_model same_device_later = downlink("t1", 1, now_s + 1);
    same_device_later.payload = QByteArray("\x02", 1);
    const struct {
        const char* name;
        std::function<void()> write;
    } refused[] = {
        {"status of another device's downlink", [&] { repo->UpdateMessage(other_device); }},
        {"status of a later downlink of the same device", [&] { repo->UpdateMessage(same_device_later); }},
        {"new row of another device's downlink", [&] { repo->AddMessage(other_device); }},
    };
    for (const auto& c : refused) {
        try {
            c.write();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const db_general_error& e) {
            EXPECT_EQ(e.driver_text(), "UNIQUE constraint failed: downlinks.tag_id") << c.name;
        }
        // Checked after each attempt, so a refusal that had already changed or removed the stored
        // row is pinned to its case.
        EXPECT_EQ(rows_on(*storage, row_of_t1), stored) << c.name;
    }

    // The counterpart of the refusals: tag, device and posting time match, so the write goes
    // through, moving station 7 to 9 and status 1 to 4 in the same row.
    dlapp_model delivered = downlink("t1", 1, now_s, dlapp_model::dl_success);
    delivered.station_id = 9;
    repo->UpdateMessage(delivered);
    EXPECT_EQ(rows_on(*storage, row_of_t1), QStringList{QString("1|9|AABB|4|%1").arg(now_s)})
        << "the downlink's own status still goes in";
}

TEST_F(DlappRepository, MissingTagIsReported)
{
    try {
        repo->GetMessage("nope' OR '1'='1");
        FAIL() << "no exception";
    } catch (const db_general_error& e) {
        // The tag appears in the message as it was passed, quotes included. The driver text is
        // empty because a tag with no row is reported by the repository, not by the database.
        EXPECT_STREQ(e.what(), "<query>DL_APP message id not exists: nope' OR '1'='1</query><drivertext></drivertext>");
    }
}

TEST_F(DlappRepository, QueuedMeansStatusOneOrTwo)
{
    // Each tag is its status number, so the tags that come back name the statuses that count as
    // queued.
    for (int s : {0, 1, 2, 3, 4, 5})
        repo->AddMessage(downlink(QString::number(s), 1, now_s, static_cast<dlapp_model::DLAppStatus>(s)));
    QStringList queued = tags_of(repo->GetAllQueuedMessages());
    queued.sort();
    EXPECT_EQ(queued, (QStringList{"1", "2"}));
}

// The time window includes both ends: "a" lies on its start and "c" on its end, and both are
// returned, while "d" at +100 seconds falls outside. Client 5 is linked to device 100 alone, so
// "b" of device 200 is outside its scope.
TEST_F(DlappRepository, QueryFiltersNewestFirstWithinScope)
{
    for (const char* sql : {"INSERT INTO clients (id, apikey, role) VALUES (5, 'k5', 1)",
                            "INSERT INTO radiomodems (id) VALUES (100)",
                            "INSERT INTO client_devices (client_id, device_id) VALUES (5, 100)"})
        ASSERT_TRUE(storage->connection()->exec(sql)) << sql;
    repo->AddMessage(downlink("a", 100, now_s, dlapp_model::dl_queued));
    repo->AddMessage(downlink("b", 200, now_s + 1, dlapp_model::dl_success));
    repo->AddMessage(downlink("c", 100, now_s + 2, dlapp_model::dl_fault));
    repo->AddMessage(downlink("d", 100, now_s + 100, dlapp_model::dl_queued));
    const QDateTime from = QDateTime::fromSecsSinceEpoch(now_s), to = QDateTime::fromSecsSinceEpoch(now_s + 2);

    struct Case {
        const char* name;
        // An empty scope yields no rows; it does not mean unrestricted.
        QList<client_model> scope;
        // An empty modem or status list means no filter on that field. A filter narrows the scope
        // and cannot widen it: client 5 asking for device 200 gets nothing.
        std::vector<int> modems;
        std::vector<dlapp_model::DLAppStatus> statuses;
        // Applied after sorting newest first: with limit 2 the rows c, b, a become c, b.
        int limit;
        QStringList expected;
    };
    const Case cases[] = {
        {"administrator, no filter", admin(), {}, {}, 10, {"c", "b", "a"}},
        {"limit", admin(), {}, {}, 2, {"c", "b"}},
        {"status filter", admin(), {}, {dlapp_model::dl_success, dlapp_model::dl_fault}, 10, {"c", "b"}},
        {"modem filter", admin(), {200}, {}, 10, {"b"}},
        {"client sees its device only", user(5), {}, {}, 10, {"c", "a"}},
        {"client asking for another device", user(5), {200}, {}, 10, {}},
        {"empty scope", {}, {}, {}, 10, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tags_of(storage->CreateDlappRepository(c.scope)->GetMessages(from, to, c.modems, {}, c.statuses,
                                                                                  c.limit)),
                  c.expected)
            << c.name;
}

TEST_F(DlappRepository, RetentionDeletesEveryStatusZeroToFive)
{
    // Holds the time still while the cases run, so the one-second steps around the bound are
    // exact.
    tarvex::FixedClockScope clock(now_s * 1000);
    struct Case {
        const char* name;
        double days;
        // The age expected in whole minutes, rounded down: 0.0001 days is 8.64 seconds, which
        // gives 0 and puts the bound at now.
        qint64 minutes;
    };
    const Case cases[] = {{"a year", 365, 525600}, {"one day", 1, 1440}, {"half a day", 0.5, 720},
                          {"under a minute", 0.0001, 0}, {"zero", 0, 0}};
    for (const Case& c : cases) {
        // The cases reuse the same tags, and AddMessage refuses a stored one.
        ASSERT_TRUE(storage->connection()->exec("DELETE FROM downlinks"));
        const qint64 bound = now_s - c.minutes * 60;
        repo->AddMessage(downlink("before", 1, bound - 1, dlapp_model::dl_success));
        // A row exactly on the bound is deleted, here with status 0, the lowest of the range.
        repo->AddMessage(downlink("at", 1, bound, static_cast<dlapp_model::DLAppStatus>(0)));
        repo->AddMessage(downlink("after", 1, bound + 1));
        // Old enough to go, but status 9 lies outside zero to five, so the row stays.
        repo->AddMessage(downlink("odd status", 1, bound - 1, static_cast<dlapp_model::DLAppStatus>(9)));
        repo->DeleteMessages(c.days);
        EXPECT_EQ(tags(), (QStringList{"after", "odd status"})) << c.name;
    }
}

TEST_F(DlappRepository, NegativeRetentionAgeDeletesNothing)
{
    tarvex::FixedClockScope clock(now_s * 1000);
    repo->AddMessage(downlink("old", 1, now_s - 86400));
    // Taken as an ordinary age, -0.5 would put the bound twelve hours after now, and this day-old
    // row would be deleted.
    repo->DeleteMessages(-0.5);
    EXPECT_EQ(tags(), QStringList{"old"});
}

TEST_F(DlappRepository, DeleteOneTag)
{
    repo->AddMessage(downlink("a", 1, now_s));
    repo->AddMessage(downlink("b", 1, now_s));
    repo->DeleteMessage("a");
    // Deleting an unknown tag is no error, unlike reading one with GetMessage.
    EXPECT_NO_THROW(repo->DeleteMessage("missing"));
    EXPECT_EQ(tags(), QStringList{"b"});
}

// A device deleted takes its unfinished downlinks along as failed: queued and in process fail,
// finished ones stay as they are, and other devices' are not touched; an id above 2^31 is the
// device's as every other write stores it.
TEST_F(DlappRepository, UnfinishedDownlinksOfOneDeviceFail)
{
    struct Row {
        const char* tag;
        quint32 modem;
        dlapp_model::DLAppStatus before;
        // The stored number expected afterwards: 5 is dl_fault, 4 dl_success and 1 dl_queued.
        int after;
    } rows[] = {
        {"queued", 4294967295u, dlapp_model::dl_queued, 5},
        {"in-process", 4294967295u, dlapp_model::dl_inprocess, 5},
        {"delivered", 4294967295u, dlapp_model::dl_success, 4},
        {"failed", 4294967295u, dlapp_model::dl_fault, 5},
        {"another device's", 7, dlapp_model::dl_queued, 1},
    };
    for (const Row& r : rows)
        repo->AddMessage(downlink(r.tag, r.modem, now_s, r.before));
    // The cast turns 4294967295 into -1, and the rows stored under the unsigned id must still be
    // found.
    repo->FailUnfinished(static_cast<int>(4294967295u));
    for (const Row& r : rows)
        EXPECT_EQ(int(repo->GetMessage(r.tag).status), r.after) << r.tag;
}
