// The station repository on a real file: the stored row and its JSON list columns, defaults
// of rows written before a migration, a status and a client's write each stored as its own
// columns, the scoped and paged station list with its count, and the access check.
#include <algorithm>
#include <functional>

#include "database.h"
#include "exceptions.h"
#include "ibs_repository.h"
#include "plugin_fixture.h"

namespace {

// Times are built in UTC from epoch seconds, so the tests do not depend on the time zone of the
// machine that runs them.
QDateTime at(qint64 secs)
{
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
}

// The values are chosen to expose storage slips: 3000000000 does not fit a signed 32-bit integer,
// the comment holds an apostrophe that would end a carelessly quoted SQL string, one list is
// empty, and the two access flags differ, so that swapped columns are noticed. Several expected
// strings below spell out these values, so a change here must be carried over to them.
bs_model station(quint32 id, quint32 online = 1)
{
    bs_model bs;
    bs.bs_id = id;
    bs.online_status = online;
    bs.dl_status = 1;
    bs.status_duration = 3600;
    bs.noise = -130;
    bs.temperature = 41;
    bs.fpga_temperature = 55;
    bs.dl_busyness = 12;
    bs.dl_aver_busyness = 9;
    bs.bs_state = 3;
    bs.rev_list = {QStringLiteral("1.2.3"), QStringLiteral("fpga 7")};
    bs.ul_bitrates = {UL_DBPSK_50_PROT_D, UL_CARRIER};
    bs.dl_bitrates = {DL_PSK_200};
    bs.ul_base_freqs = {868775000u, 3000000000u};
    bs.dl_base_freqs = {};
    bs.last_hb_time = at(1700000000);
    bs.bs_type = QStringLiteral("outdoor");
    bs.mode = QStringLiteral("normal");
    bs.timezone_offset = 7200;
    bs.timezone = QStringLiteral("Europe/Riga");
    bs.latitude = 56.95;
    bs.longitude = 24.1;
    bs.address = QStringLiteral("Tower 3, roof");
    bs.comment = QStringLiteral("it's windy");
    bs.gps_lasttime = at(1699990000);
    bs.ul_foreigh_access = 0;
    bs.dl_foreigh_access = 1;
    return bs;
}

// exec and stored go past the repository to the connection of the same storage. Tests can thus
// plant rows the repository would not write, and can see the raw column values behind what it
// reads back.
class StationRepository : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        storage = open();
        repo = storage->CreateBSRepository(admin());
    }
    // A failed ASSERT_TRUE leaves this helper alone, not the test that called it: the test is
    // marked as failed but runs on with its next statement.
    void exec(const QString& sql) { ASSERT_TRUE(storage->connection()->exec(sql)) << sql.toStdString(); }
    // Gives one string per row with its columns joined by '|'. The id is compared as the signed
    // number in the table, so an id above 2147483647 has to be passed in its negative form.
    QStringList stored(const QString& columns, int id)
    {
        return rows_on(*storage, QStringLiteral("SELECT %1 FROM stations WHERE bs_id=%2").arg(columns).arg(id));
    }
    // Sorting makes the comparison independent of the order in which the repository lists
    // stations. A test built on this checks which stations are on a page, not how they are ordered
    // there.
    static std::vector<quint32> ids_of(const std::vector<bs_model>& stations)
    {
        std::vector<quint32> ids;
        for (const auto& s : stations)
            ids.push_back(s.bs_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::shared_ptr<SqliteDatabaseDirect> storage;
    std::shared_ptr<IBSRepository> repo;
};

} // namespace

TEST_F(StationRepository, RoundTripOfEveryStoredField)
{
    // An id above the signed 32-bit range: 4000000000 - 4294967296 = -294967296, which is the
    // number the row is stored under.
    bs_model bs = station(4000000000u);
    // These three fields have no column. They get values that differ from a fresh model's, so that
    // the checks at the end can tell a dropped value from a stored one.
    bs.hw_rev = QStringLiteral("not stored");
    bs.sim_number = QStringLiteral("+100");
    bs.max_power = 27;
    repo->CreateStation(bs);

    // GetStation takes a signed id, so the cast hands over -294967296, and the model still has to
    // come back with the unsigned 4000000000.
    const bs_model b = repo->GetStation(static_cast<int>(4000000000u));
    EXPECT_EQ(b.bs_id, 4000000000u);
    EXPECT_EQ(b.online_status, 1u);
    EXPECT_EQ(b.dl_status, 1u);
    EXPECT_EQ(b.status_duration, 3600u);
    EXPECT_EQ(b.noise, -130);
    EXPECT_EQ(b.temperature, 41);
    EXPECT_EQ(b.fpga_temperature, 55);
    EXPECT_EQ(b.dl_busyness, 12u);
    EXPECT_EQ(b.dl_aver_busyness, 9);
    EXPECT_EQ(b.bs_state, 3);
    EXPECT_EQ(b.rev_list, bs.rev_list);
    EXPECT_EQ(b.ul_bitrates, bs.ul_bitrates);
    EXPECT_EQ(b.dl_bitrates, bs.dl_bitrates);
    EXPECT_EQ(b.ul_base_freqs, bs.ul_base_freqs);
    EXPECT_TRUE(b.dl_base_freqs.isEmpty());
    EXPECT_EQ(b.last_hb_time.toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(b.bs_type, "outdoor");
    EXPECT_EQ(b.mode, "normal");
    EXPECT_EQ(b.timezone_offset, 7200);
    EXPECT_EQ(b.timezone, "Europe/Riga");
    EXPECT_DOUBLE_EQ(b.latitude, 56.95);
    EXPECT_DOUBLE_EQ(b.longitude, 24.1);
    EXPECT_EQ(b.address, "Tower 3, roof");
    EXPECT_EQ(b.comment, "it's windy");
    EXPECT_EQ(b.gps_lasttime.toSecsSinceEpoch(), 1699990000);
    EXPECT_EQ(b.ul_foreigh_access, 0);
    EXPECT_EQ(b.dl_foreigh_access, 1);
    // Fields without a column come back as constructed.
    EXPECT_TRUE(b.hw_rev.isEmpty());
    EXPECT_TRUE(b.sim_number.isEmpty());
    EXPECT_EQ(b.max_power, 0);
    EXPECT_TRUE(b.clients.isEmpty());

    // The raw columns pin the stored format, which a round trip alone would not: lists are
    // indented JSON arrays with a closing newline, an empty list is an empty array and not NULL,
    // and frequencies are signed 32-bit numbers, so 3000000000 appears as 3000000000 - 4294967296
    // = -1294967296.
    EXPECT_EQ(stored("ul_bitrates, ul_base_freqs, rev_list, dl_base_freqs", -294967296),
              QStringList{"[\n    21,\n    50\n]\n|[\n    868775000,\n    -1294967296\n]\n|"
                          "[\n    \"1.2.3\",\n    \"fpga 7\"\n]\n|[\n]\n"});
}

TEST_F(StationRepository, TimesAndDefaultsOfOlderRows)
{
    bs_model bs = station(7);
    // An unset time is stored as -1. On reading, the number is taken as unsigned 32-bit seconds,
    // so -1 becomes 4294967295, which is 2106-02-07T06:28:15Z. A station without a heartbeat
    // therefore reads as one far in the future, not as one with an invalid time.
    bs.last_hb_time = QDateTime();
    bs.gps_lasttime = at(0);
    repo->CreateStation(bs);
    EXPECT_EQ(stored("last_hb_time, gps_lasttime", 7), QStringList{"-1|0"});
    EXPECT_EQ(repo->GetStation(7).last_hb_time, QDateTime::fromString("2106-02-07T06:28:15Z", Qt::ISODate));

    // A row from before the position, address and mode columns existed.
    exec("UPDATE stations SET mode=NULL, latitude=NULL, longitude=NULL, address=NULL, comment=NULL, "
         "gps_lasttime=NULL, rev_list='', ul_bitrates='not json', ul_foreign_access=7 WHERE bs_id=7");
    const bs_model b = repo->GetStation(7);
    EXPECT_TRUE(b.mode.isEmpty());
    EXPECT_DOUBLE_EQ(b.latitude, 0.0);
    EXPECT_DOUBLE_EQ(b.longitude, 0.0);
    EXPECT_TRUE(b.address.isEmpty());
    EXPECT_TRUE(b.comment.isEmpty());
    EXPECT_EQ(b.gps_lasttime.toSecsSinceEpoch(), 0);
    EXPECT_TRUE(b.rev_list.isEmpty());
    EXPECT_TRUE(b.ul_bitrates.isEmpty());
    EXPECT_EQ(b.ul_foreigh_access, 1);

    // A row with nothing but its id shows the values a reader gets for columns nobody filled in.
    // They differ from zero: -1000 for the FPGA temperature and -150 for the noise.
    exec("INSERT INTO stations (bs_id) VALUES (8)");
    const bs_model fresh = repo->GetStation(8);
    EXPECT_EQ(fresh.timezone, "Europe/Moscow");
    EXPECT_EQ(fresh.fpga_temperature, -1000);
    EXPECT_EQ(fresh.noise, -150);

    // SQLite keeps text that is not a number as text even in a numeric column, so the update
    // succeeds and the failure comes on reading. Unlike a NULL address or a broken list, such a
    // value has no fallback here.
    exec("UPDATE stations SET temperature='warm' WHERE bs_id=8");
    EXPECT_THROW(repo->GetStation(8), std::bad_optional_access);
    // One unreadable row fails the whole list, although station 7 in the same table can still be
    // read.
    EXPECT_THROW(repo->GetAllStations(), std::bad_optional_access);
}

TEST_F(StationRepository, MissingStationAndNoOpWrites)
{
    try {
        repo->GetStation(42);
        // Reached when GetStation returns normally. FAIL does not throw, it records the failure
        // and returns from the test, so the handler below cannot swallow it.
        FAIL() << "no exception";
    } catch (const no_bs_in_db& e) {
        EXPECT_STREQ(e.what(), "no bs in db 42");
    }
    // Deleting an unknown station is silent, while reading one throws. A caller that needs to know
    // whether there was something to delete must ask IsStationExists first.
    EXPECT_NO_THROW(repo->DeleteStation(42));
    EXPECT_FALSE(repo->IsStationExists(42));

    repo->CreateStation(station(1));
    bs_model replaced = station(1);
    replaced.address = QStringLiteral("new");
    // A second create under the same id replaces the stored row: it neither fails nor adds another
    // one, so the count stays at 1 and the address is the new one.
    repo->CreateStation(replaced);
    EXPECT_EQ(repo->GetAllStations().size(), 1u);
    EXPECT_EQ(repo->GetStation(1).address, "new");
}

// A status stores what the heartbeats report, a write the fields it names: whichever of them an
// instance holding an older copy of the rest stores, it puts back nothing the other wrote. A
// station not stored is stored whole by either.
TEST_F(StationRepository, AStatusAndAWriteEachStoreTheirOwnColumns)
{
    // The order of the names in these three lists is the order of the values in the expected
    // strings below, so a column added to one must be added at the same place in the other.
    const QString reported = QStringLiteral("online_status, noise, temperature, last_hb_time, bs_type");
    const QString settable = QStringLiteral("timezone_offset, timezone, address, comment, ul_foreign_access, dl_foreign_access");
    const QString position = QStringLiteral("latitude, longitude, gps_lasttime");
    // An older copy of the station: what an instance holds that has not read the latest write.
    bs_model old = station(1);
    old.online_status = 2;
    old.noise = -100;
    old.temperature = 20;
    old.last_hb_time = at(1600000000);
    old.bs_type = QStringLiteral("indoor");
    old.timezone_offset = 0;
    old.timezone = QStringLiteral("UTC");
    old.address = QStringLiteral("old address");
    old.comment = QStringLiteral("old comment");
    old.ul_foreigh_access = 1;
    old.dl_foreigh_access = 0;
    old.latitude = 1.5;
    old.longitude = 2.5;

    // store runs the one call under test, and the three strings are what the row must hold
    // afterwards in the reported, settable and position columns.
    struct Case {
        const char* name;
        std::function<void()> store;
        const char* reported;
        const char* settable;
        const char* position;
    };
    const char* const newReported = "1|-130|41|1700000000|outdoor";
    const char* const newSettable = "7200|Europe/Riga|Tower 3, roof|it's windy|0|1";
    const char* const oldSettable = "0|UTC|old address|old comment|1|0";
    const char* const newPosition = "56.95|24.1|1699990000";
    const Case cases[] = {
        {"a status of an older copy leaves the settable fields and the position",
         [&] {
             // The reported columns are taken from the status even where it is older: last_hb_time
             // goes back from 1700000000 to 1600000000. The position is the exception, since it
             // follows the fix time.
             bs_model status = old;
             status.online_status = 1;
             status.gps_lasttime = at(1699990000); // no newer fix
             repo->SaveStationStatus(status);
         },
         "1|-100|20|1600000000|indoor", newSettable, newPosition},
        {"a status with a newer fix stores its position",
         [&] {
             bs_model status = station(1);
             status.latitude = -33.9;
             status.longitude = 18.4;
             // The fix is later than the stored one, 1700000100 against 1699990000, so latitude,
             // longitude and fix time are stored together with the status.
             status.gps_lasttime = at(1700000100);
             repo->SaveStationStatus(status);
         },
         newReported, newSettable, "-33.9|18.4|1700000100"},
        {"a write of the comment alone, from an older copy", [&] { repo->WriteStationFields(old, station_field::comment); },
         newReported, "7200|Europe/Riga|Tower 3, roof|old comment|0|1", newPosition},
        {"a write of every settable field", [&] { repo->WriteStationFields(old, station_field::all); }, newReported,
         oldSettable, "1.5|2.5|1699990000"},
        {"a write of the latitude alone", [&] { repo->WriteStationFields(old, station_field::latitude); },
         newReported, newSettable, "1.5|24.1|1699990000"},
        {"a write that names nothing", [&] { repo->WriteStationFields(old, 0); }, newReported, newSettable,
         newPosition},
    };
    for (const Case& c : cases) {
        // Each case starts from the same freshly created row, so what one case stores cannot hide
        // or cause a difference in the next.
        exec("DELETE FROM stations");
        repo->CreateStation(station(1));
        c.store();
        // With one row the join returns that row unchanged. A missing row gives an empty string
        // and so fails the comparison under the name of the case.
        EXPECT_EQ(stored(reported, 1).join(',').toStdString(), std::string(c.reported)) << c.name;
        EXPECT_EQ(stored(settable, 1).join(',').toStdString(), std::string(c.settable)) << c.name;
        EXPECT_EQ(stored(position, 1).join(',').toStdString(), std::string(c.position)) << c.name;
    }

    // Not stored: either makes the whole row.
    exec("DELETE FROM stations");
    repo->SaveStationStatus(station(2));
    repo->WriteStationFields(station(3), station_field::comment);
    // An empty set of fields changes nothing on a stored station, as the last case above shows,
    // but for a station not stored it still creates the row. A caller cannot treat it as a call
    // without effect.
    repo->WriteStationFields(station(4), 0);
    for (int id : {2, 3, 4}) {
        EXPECT_EQ(stored(reported, id).join(',').toStdString(), std::string(newReported)) << id;
        EXPECT_EQ(stored(settable, id).join(',').toStdString(), std::string(newSettable)) << id;
        EXPECT_EQ(stored(position, id).join(',').toStdString(), std::string(newPosition)) << id;
    }
}

TEST_F(StationRepository, ListScopeFiltersPagingAndCount)
{
    for (quint32 id = 1; id <= 12; ++id)
        repo->CreateStation(station(id, id % 2 ? 1 : 2));
    exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'admin', 0), (5, 'k5', 1), (6, 'k6', 1)");
    // Client 5 is linked to stations 1 to 3 and client 6 to station 4. Stations 5 to 12 have no
    // link, so they appear for an administrator but not for these users.
    exec("INSERT INTO client_stations (client_id, station_id) VALUES (5, 1), (5, 2), (5, 3), (6, 4)");

    const client_model admin_client{QStringLiteral("admin"), 1, client_model::admin};
    const client_model user5{QStringLiteral("k5"), 5, client_model::user};
    const client_model user6{QStringLiteral("k6"), 6, client_model::user};
    // listed is the page the call returns, count the number of stations that match scope, ids and
    // status before paging. An empty ids list and a limit of 0 both mean no restriction.
    struct Case {
        const char* name;
        QList<client_model> scope;
        std::vector<int> ids;
        OnlineStatusType status;
        int limit;
        int offset;
        std::vector<quint32> listed;
        int count;
    };
    // The filters narrow each other: ids 2 to 5 combined with offline leave 2 and 4, and client
    // 5's stations 1 to 3 combined with online leave 1 and 3. An offset of 20 would skip past all
    // 12 stations, so the full list in the last case shows that it is ignored without a limit.
    const Case cases[] = {
        {"admin, no filter, unpaged", {admin_client}, {}, any_status, 0, 0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12},
        {"admin among users lifts the filter", {user5, admin_client}, {}, any_status, 0, 0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12},
        {"users see their links", {user5, user6}, {}, any_status, 0, 0, {1, 2, 3, 4}, 4},
        {"empty scope sees nothing", {}, {}, any_status, 0, 0, {}, 0},
        {"online only", {user5}, {}, online, 0, 0, {1, 3}, 2},
        {"status and ids bound together", {admin_client}, {2, 3, 4, 5}, offline, 0, 0, {2, 4}, 2},
        {"page of 5 from 10, count covers all", {admin_client}, {}, any_status, 5, 10, {11, 12}, 12},
        {"offset without limit pages nothing", {admin_client}, {}, any_status, 0, 20,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scope is given to a repository when it is created, so each case needs one of its
        // own.
        auto r = storage->CreateBSRepository(c.scope);
        EXPECT_EQ(ids_of(r->GetStations(c.ids, c.status, c.limit, c.offset, nullptr)), c.listed);
        // With a pointer for the total the call only counts and returns an empty list, so a caller
        // that wants both must call twice. Starting at -1 tells a total of 0 that was written from
        // one never set.
        int total = -1;
        EXPECT_TRUE(r->GetStations(c.ids, c.status, c.limit, c.offset, &total).empty());
        EXPECT_EQ(total, c.count);
    }
}

TEST_F(StationRepository, AccessCheckAndDeleteWithLinks)
{
    repo->CreateStation(station(1));
    repo->CreateStation(station(2));
    exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'admin', 0), (5, 'k5', 1)");
    exec("INSERT INTO client_stations (client_id, station_id) VALUES (5, 1)");

    const client_model admin_client{QStringLiteral("admin"), 1, client_model::admin};
    const client_model user5{QStringLiteral("k5"), 5, client_model::user};
    // This client claims the administrator role, but the clients table has no row with id 9. The
    // cases below show that the role in the model is not enough by itself.
    const client_model ghost_admin{QStringLiteral("ghost"), 9, client_model::admin};
    struct Case {
        const char* name;
        QList<client_model> scope;
        std::vector<int> accessible;  // of 1, 2 and the unknown 99
    };
    // A stored administrator passes the check without a look at the stations, so 99 counts as
    // accessible although no such station exists. The check answers whether access is granted, not
    // whether there is something to read.
    const Case cases[] = {
        {"stored admin: every id, even unknown", {admin_client}, {1, 2, 99}},
        {"user: its link", {user5}, {1}},
        {"empty scope: nothing", {}, {}},
        {"admin unknown to the table grants nothing by itself", {ghost_admin}, {}},
        {"unknown admin next to a linked user", {ghost_admin, user5}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = storage->CreateBSRepository(c.scope);
        std::vector<int> accessible;
        for (int id : {1, 2, 99})
            if (r->IsBSAccesable(id))
                accessible.push_back(id);
        EXPECT_EQ(accessible, c.accessible);
        // The one read of a reachable station agrees with the check and the read apart.
        std::vector<int> reached;
        for (int id : {1, 2}) {
            // An empty result means that the station is out of reach. A station within reach but
            // not stored is reported by an exception instead, which is why 99 is handled apart
            // from 1 and 2.
            const std::optional<bs_model> found = r->GetReachableStation(id);
            if (found) {
                EXPECT_EQ(found->bs_id, static_cast<quint32>(id));
                reached.push_back(id);
            }
        }
        if (std::find(c.accessible.cbegin(), c.accessible.cend(), 99) != c.accessible.cend()) {
            EXPECT_THROW(r->GetReachableStation(99), no_bs_in_db);
            // The exception proves that access was granted and the read then found nothing, so 99
            // counts as reached and the list can be compared with the accessible one as a whole.
            reached.push_back(99);
        } else {
            // Without access the answer is empty and not an exception, so a caller is not told
            // whether the station exists.
            EXPECT_FALSE(r->GetReachableStation(99));
        }
        EXPECT_EQ(reached, c.accessible);
    }

    repo->DeleteStation(1);
    EXPECT_FALSE(repo->IsStationExists(1));
    EXPECT_TRUE(repo->IsStationExists(2));
    // The only link belonged to station 1. The count of 0 shows that a delete takes the links
    // along, so a station created later under the same id does not inherit access.
    EXPECT_EQ(rows_on(*storage, "SELECT count(*) FROM client_stations"), QStringList{"0"});
}
