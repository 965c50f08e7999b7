// The client repository on a real file: replacing a client with its links (refused links
// cost a debug line only), key look-ups with bound keys, admins and the relation maps.
#include <QtGlobal>

#include "client_scopes.h"
#include "clock.h"
#include "database.h"
#include "exceptions.h"
#include "iclient_repository.h"
#include "plugin_fixture.h"

namespace {

// Global because Qt's message handler is a plain function and can carry no state of its own.
QStringList debug_lines;

// Qt calls this in place of the handler before it, so messages of other types are dropped while a
// test runs.
void capture(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtDebugMsg)
        debug_lines << text;
}

class ClientRepository : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        storage = open();
        repo = storage->CreateClientRepository();
        // A link is taken only for a device or station stored here; the tests use 999 and 9 as ids
        // that are not.
        for (const char* sql : {"INSERT INTO radiomodems (id) VALUES (100), (200), (300)",
                                "INSERT INTO stations (bs_id) VALUES (7), (8)"})
            ASSERT_TRUE(storage->connection()->exec(sql)) << sql;
        // The list outlives each test, so it is emptied here; the handler goes in last, which
        // keeps the set-up's own messages out.
        debug_lines.clear();
        previous = qInstallMessageHandler(capture);
    }
    void TearDown() override { qInstallMessageHandler(previous); }

    // Gives each link as "apikey:linked id", sorted as text, e.g. "a:300". Any table but
    // client_devices is read by station_id. The join leaves out links whose client is gone.
    QStringList links(const char* table)
    {
        return rows_on(*storage, QStringLiteral("SELECT apikey || ':' || %2 FROM %1 JOIN clients ON client_id=id "
                                                "ORDER BY 1")
                                     .arg(QLatin1String(table),
                                          QLatin1String(QByteArray(table) == "client_devices" ? "device_id"
                                                                                               : "station_id")));
    }

    std::shared_ptr<SqliteDatabaseDirect> storage;
    std::shared_ptr<IClientRepository> repo;
    // Null until the handler is installed; if the set-up stops before that, TearDown hands null to
    // Qt, which puts the default handler back.
    QtMessageHandler previous = nullptr;
};

} // namespace

TEST_F(ClientRepository, ReplacingAClientReplacesItsRoleLinksAndId)
{
    repo->AddOrUpdateClientInfo("a", client_model::user, {100, 200}, {7});
    repo->AddOrUpdateClientInfo("b", client_model::admin, {300}, {});
    // The last field is the role as stored: 1 for user, 0 for admin.
    EXPECT_EQ(rows_on(*storage, "SELECT id, apikey, role FROM clients ORDER BY id"), (QStringList{"1|a|1", "2|b|0"}));

    // Replacing makes a new row: a moves from id 1 to 3 and its links to 100, 200 and 7 go with
    // the old one, while b keeps its own.
    repo->AddOrUpdateClientInfo("a", client_model::admin, {300}, {8});
    EXPECT_EQ(rows_on(*storage, "SELECT id, apikey, role FROM clients ORDER BY id"), (QStringList{"2|b|0", "3|a|0"}));
    EXPECT_EQ(links("client_devices"), (QStringList{"a:300", "b:300"}));
    EXPECT_EQ(links("client_stations"), QStringList{"a:8"});

    repo->AddOrUpdateClientInfo("b", client_model::user, {}, {});
    EXPECT_EQ(rows_on(*storage, "SELECT id FROM clients WHERE apikey='b'"), QStringList{"4"});
    // A client without links is in neither map but is still found by its key.
    EXPECT_FALSE(repo->GetAllApiKeysAndDevices().contains("b"));
    EXPECT_FALSE(repo->GetAllApiKeysAndStations().contains("b"));
    EXPECT_EQ(repo->GetClient({"b"}).size(), 1);
    EXPECT_TRUE(debug_lines.isEmpty());
}

TEST_F(ClientRepository, RefusedLinksAreLeftOutWithADebugLine)
{
    struct Case {
        const char* name;
        std::list<int> devices;
        std::list<int> stations;
        QStringList device_links;
        QStringList station_links;
        QStringList debug;
    };
    // A refused link costs only itself: for {999, 200} the line names 999 and 200 is still linked;
    // for {100, 100} the first is stored and the second refused. The lines are compared to the
    // letter, double spaces included.
    const Case cases[] = {
        {"device listed twice", {100, 100}, {}, {"k:100"}, {},
         {"Exec query exeption: client_id =  1  dev_id =  100"}},
        {"device that is not stored", {999, 200}, {7}, {"k:200"}, {"k:7"},
         {"Exec query exeption: client_id =  1  dev_id =  999"}},
        {"station that is not stored", {}, {9, 8}, {}, {"k:8"},
         {"Exec query exeption: client_id =  1  bs_id =  9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        debug_lines.clear();
        // With the table empty, k gets id 1 in each case, as the expected lines say. The old links
        // must go with their client, or the next one with id 1 would show them.
        ASSERT_TRUE(storage->connection()->exec("DELETE FROM clients"));
        EXPECT_NO_THROW(repo->AddOrUpdateClientInfo("k", client_model::user, c.devices, c.stations));
        EXPECT_EQ(links("client_devices"), c.device_links);
        EXPECT_EQ(links("client_stations"), c.station_links);
        EXPECT_EQ(debug_lines, c.debug);
    }
}

TEST_F(ClientRepository, KeysAreMatchedExactlyAndNeverBecomeStatementText)
{
    // Keys that would change a statement if pasted into it: either of the last two would make the
    // condition true for every client.
    const QStringList keys = {"plain", "it's", "apikey", "role", "x' OR '1'='1", "' OR 1=1 --"};
    for (const QString& k : keys)
        repo->AddOrUpdateClientInfo(k, client_model::user, {}, {});

    struct Case {
        const char* name;
        std::vector<QString> asked;
        QStringList found;
    };
    // A key that is not stored is passed over as long as another is found, and a key asked for
    // twice gives its client once.
    const Case cases[] = {
        {"one stored key", {"plain"}, {"plain"}},
        {"key with a quote", {"it's"}, {"it's"}},
        {"key that reads like a column", {"apikey"}, {"apikey"}},
        {"injection text matches only itself", {"x' OR '1'='1"}, {"x' OR '1'='1"}},
        {"stored and unknown key", {"role", "nobody"}, {"role"}},
        {"key given twice", {"plain", "plain"}, {"plain"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList found;
        for (const client_model& m : repo->GetClient(c.asked)) {
            found << m.apikey;
            EXPECT_EQ(m.role, client_model::user);
            EXPECT_GT(m.id, 0);
        }
        EXPECT_EQ(found, c.found);
    }

    struct Missing {
        const char* name;
        std::vector<QString> asked;
        const char* text;
    };
    // With none of the keys found the call throws and lists them as asked, zz before aa, not
    // sorted. An empty request counts as none found.
    const Missing missing[] = {
        {"two unknown keys in the given order", {"zz", "aa"}, "no api key(s) in db zz, aa"},
        {"unknown key that looks like SQL", {"' OR ''='"}, "no api key(s) in db ' OR ''='"},
        {"no keys at all", {}, "no api key(s) in db "},
    };
    for (const Missing& m : missing) {
        SCOPED_TRACE(m.name);
        try {
            repo->GetClient(m.asked);
            // ADD_FAILURE and not FAIL, so the cases after this one still run.
            ADD_FAILURE() << "no exception";
        } catch (const no_api_key_in_db& e) {
            EXPECT_STREQ(e.what(), m.text);
        }
    }
}

TEST_F(ClientRepository, AdminsAndRelationMaps)
{
    // With no clients these give empty answers, where GetClient would throw.
    EXPECT_FALSE(repo->IsAdminExists());
    EXPECT_TRUE(repo->ListOfAdminApiKeys().isEmpty());
    EXPECT_TRUE(repo->GetAllApiKeysAndDevices().isEmpty());

    // adm is linked to a station only and adm2 to nothing, so adm shows in one map, adm2 in
    // neither, and both in the list of admins.
    repo->AddOrUpdateClientInfo("adm", client_model::admin, {}, {7});
    repo->AddOrUpdateClientInfo("usr", client_model::user, {100, 200, 300}, {7, 8});
    repo->AddOrUpdateClientInfo("adm2", client_model::admin, {}, {});
    EXPECT_TRUE(repo->IsAdminExists());
    QList<QString> admins = repo->ListOfAdminApiKeys();
    // Sorted here, so the test asks for no particular order.
    std::sort(admins.begin(), admins.end());
    EXPECT_EQ(admins, (QList<QString>{"adm", "adm2"}));

    const dev_clients_t devices = repo->GetAllApiKeysAndDevices();
    ASSERT_EQ(devices.keys(), QList<QString>{"usr"});
    EXPECT_EQ(devices["usr"].first, client_model::user);
    QList<quint32> ids = devices["usr"].second;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (QList<quint32>{100, 200, 300}));

    const dev_clients_t stations = repo->GetAllApiKeysAndStations();
    EXPECT_EQ(stations.keys(), (QList<QString>{"adm", "usr"}));
    EXPECT_EQ(stations["adm"].first, client_model::admin);
    EXPECT_EQ(stations["adm"].second, QList<quint32>{7});
    EXPECT_EQ(stations["usr"].second.size(), 2);

    // A device deleted elsewhere leaves every client's links.
    ASSERT_TRUE(storage->connection()->exec("DELETE FROM radiomodems WHERE id=200"));
    // The map follows the tables: of 100, 200 and 300 two are left.
    EXPECT_EQ(repo->GetAllApiKeysAndDevices()["usr"].second.size(), 2);
}

TEST_F(ClientRepository, OtherFailuresEndTheOperation)
{
    // A missing table is not a refused link: the insert's failure has to come out as an exception,
    // where a refused link is just left out.
    ASSERT_TRUE(storage->connection()->exec("DROP TABLE client_stations"));
    try {
        repo->AddOrUpdateClientInfo("k", client_model::user, {100}, {7});
        FAIL() << "no exception";
    } catch (const db_general_error& e) {
        EXPECT_EQ(e.statement(), "INSERT INTO main.client_stations (client_id,station_id) VALUES (?,?)");
        EXPECT_TRUE(e.driver_text().contains("client_stations")) << e.driver_text().toStdString();
    }
    // The debug line is written for this failure too, not only for links that are left out.
    EXPECT_EQ(debug_lines, QStringList{"Exec query exeption: client_id =  1  bs_id =  7"});
}

// A key's clients are kept between look-ups on another connection of the same file; each way
// the clients table changes shows at the next look-up once it ends, and not before.
TEST_F(ClientRepository, KeptKeysFollowEveryEndedChangeOfTheClients)
{
    // A second storage on the same file; the test holds on to its repository only.
    const auto reader = open()->CreateClientRepository();
    // Same "id|role" form as stored(), so the two compare as text. Any other number of clients
    // gives a text that matches no stored row, and an unknown key throws.
    const auto scope_of = [&reader](const char* key) {
        const QList<client_model> clients = reader->GetClient({key});
        return clients.size() == 1 ? QStringLiteral("%1|%2").arg(clients.front().id).arg(clients.front().role)
                                   : QStringLiteral("%1 clients").arg(clients.size());
    };
    // As the writer's own connection reads it, its open transaction included.
    const auto stored = [this](const char* key) {
        return rows_on(*storage, QStringLiteral("SELECT id || '|' || role FROM clients WHERE apikey='%1'")
                                     .arg(QLatin1String(key)))
            .join(QLatin1Char(','));
    };
    repo->AddOrUpdateClientInfo("a", client_model::user, {100}, {});
    const QString first = stored("a");
    // This look-up fills the kept entry that the later changes have to outdate.
    EXPECT_EQ(scope_of("a"), first);

    storage->BeginTransaction();
    repo->AddOrUpdateClientInfo("a", client_model::admin, {}, {});
    EXPECT_EQ(scope_of("a"), first) << "not committed yet";
    storage->RollbackTransaction();
    EXPECT_EQ(scope_of("a"), first) << "rolled back";

    storage->BeginTransaction();
    repo->AddOrUpdateClientInfo("a", client_model::admin, {}, {});
    // Read before the commit, since the writer's connection already shows what will be committed.
    const QString second = stored("a");
    // Guards the checks after it: were the two equal, an outdated answer would pass. The role
    // alone sets them apart, going 1, 0, 1, 0 from first to fourth.
    ASSERT_NE(second, first);
    EXPECT_EQ(scope_of("a"), first) << "not committed yet";
    EXPECT_EQ(storage->CommitTransaction().state, CommitOutcome::State::durable);
    EXPECT_EQ(scope_of("a"), second) << "committed in a transaction";

    repo->AddOrUpdateClientInfo("a", client_model::user, {}, {});
    const QString third = stored("a");
    ASSERT_NE(third, second);
    EXPECT_EQ(scope_of("a"), third) << "committed by its own statements";

    // Goes past the repository, so noticing the change cannot depend on the repository's own
    // methods.
    ASSERT_TRUE(storage->connection()->exec("UPDATE clients SET role=0 WHERE apikey='a'"));
    const QString fourth = stored("a");
    ASSERT_NE(fourth, third);
    EXPECT_EQ(scope_of("a"), fourth) << "a statement of another kind";

    // Asked before b exists: were the miss kept, the look-up after the insert would throw as well.
    EXPECT_THROW(reader->GetClient({"b"}), no_api_key_in_db);
    ASSERT_TRUE(storage->connection()->exec("INSERT INTO clients (apikey, role) VALUES ('b', 1)"));
    EXPECT_EQ(scope_of("b"), stored("b")) << "a key not found is not kept";

    // Lets go of both pointers the test has into the writer's side; the reader must answer without
    // them.
    storage.reset();
    repo.reset();
    EXPECT_EQ(scope_of("a"), fourth) << "still kept with the writer closed";
}

// Another program's change is not reported: it counts once what was kept has aged a second.
TEST_F(ClientRepository, AnotherProgramsChangeCountsWithinASecond)
{
    // The monotonic clock stands still unless advanced, so an entry's age is exactly what the test
    // adds.
    const tarvex::FixedMonotonicScope frozen(1000000);
    const auto reader = open()->CreateClientRepository();
    repo->AddOrUpdateClientInfo("a", client_model::admin, {}, {});
    // Fills the entry with admin at age 0.
    ASSERT_EQ(reader->GetClient({"a"}).front().role, client_model::admin);

    RawDb(path("main.db3")).exec("UPDATE clients SET role=1 WHERE apikey='a'");
    // One millisecond short of kKeptMs the old role still holds; one more brings the age to
    // kKeptMs, which already counts as too old.
    tarvex::Clock::advanceMonotonicMs(client_scopes::kKeptMs - 1);
    EXPECT_EQ(reader->GetClient({"a"}).front().role, client_model::admin);
    tarvex::Clock::advanceMonotonicMs(1);
    EXPECT_EQ(reader->GetClient({"a"}).front().role, client_model::user);
}

// A look-up that read the clients before a change ended does not keep what it read.
TEST(ClientScopes, ALookUpOverlappingAChangeKeepsNothing)
{
    // Used alone, without a database, so the order of look-up and change is set by hand.
    client_scopes scopes;
    const QList<client_model> old_scope{client_model{QStringLiteral("a"), 1, client_model::user}};
    // find() sets the ticket on a miss and keep() takes it back, which lets keep() tell whether a
    // change came in between.
    quint64 ticket = 0;
    // Passes a ticket of its own, so asking does not replace the one under test.
    const auto kept = [&scopes] {
        quint64 unused = 0;
        return scopes.find(QStringLiteral("a"), &unused).has_value();
    };

    ASSERT_FALSE(scopes.find(QStringLiteral("a"), &ticket));
    // A whole change falls between find() and keep(). What was read may date from before it, so
    // the ticket no longer counts.
    scopes.changing();
    scopes.changed();
    scopes.keep(QStringLiteral("a"), old_scope, ticket);
    EXPECT_FALSE(kept()) << "the change ended before the look-up kept";

    scopes.changing();
    // This ticket is taken while the change is open, so what is read under it may be outdated as
    // soon as the change ends.
    ASSERT_FALSE(scopes.find(QStringLiteral("a"), &ticket));
    scopes.keep(QStringLiteral("a"), old_scope, ticket);
    EXPECT_FALSE(kept()) << "a change is open";
    // Ending the change must not bring out the entry refused while it was open.
    scopes.changed();
    EXPECT_FALSE(kept());

    // No change comes between find() and keep() this time, so the entry is kept.
    ASSERT_FALSE(scopes.find(QStringLiteral("a"), &ticket));
    scopes.keep(QStringLiteral("a"), old_scope, ticket);
    EXPECT_TRUE(kept());
    // Opening a change hides an entry already kept, not only new ones.
    scopes.changing();
    EXPECT_FALSE(kept()) << "nothing is lent while a change is open";
}
