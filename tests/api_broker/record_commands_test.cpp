// The commands over stored records through the broker with real storage: "messages",
// "deletemessage", "bs", "bs_write", "deletestation", "clients", "sthistory", "ststats",
// "dl_messages" and "dl_message_status" answer in their envelopes, and the writes reach the
// engine, storage and the device publisher. Lists of ids are bounded before any query.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "api_broker_fixture.h"
#include "bs.h"
#include "clock.h"
#include "command_params.h"
#include "dbman.h"
#include "ibs_repository.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "idlapp_repository.h"
#include "istation_history_repository.h"
#include "iultr_repository.h"
#include "test_env.h"
#include "vantri_man.h"

namespace {

// Sends the API's commands over stored records through the broker and checks the reply, then the
// effect it should have had in the engine, the database or the device publications. The fixture
// stores devices 10 and 11 and stations 1 and 2, while the user's key covers only device 10 and
// station 1, so a test can set a permitted record beside one out of reach. Rows are stored and
// looked up directly with administrator scope, not through the commands under test. Where an
// effect may come after the reply, the test polls for it with waitUntil before it checks further.
const QList<client_model> kAdminScope{client_model{QStringLiteral("check"), 0, client_model::admin}};

// Devices made here differ in their id alone, so when two of them are treated differently the
// cause is the scope of the key that asks, not the data.
vantri_dev_model device(quint32 id)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.vantri_ver = 5;
    d.hw_type = QStringLiteral("meter");
    d.protocol = QStringLiteral("water");
    d.no_key = true;
    return d;
}

// The expected refusal takes its number from params::kMaxIdsPerList, so it follows the limit when
// that changes; the key is the name of the list in the request.
QString tooManyIdsIn(const QString& key)
{
    return QStringLiteral("Too many ids in \"%1\": a list may hold at most %2 different ids")
        .arg(key)
        .arg(params::kMaxIdsPerList);
}

// A "messages" request whose "devices" holds `count` ids: 1, 2, 3 … or `count` times the id 10.
QByteArray messagesRequestWith(int count, bool different, const QString& sender)
{
    // The request is put together as text, so a list of millions of ids needs no QJsonArray on the
    // sending side. The sender goes in unescaped and must hold nothing that JSON would escape.
    QByteArray body = R"({"msg_type":"messages","api_key":"user-key","cmd_id":"long","sender":")" + sender.toUtf8()
        + R"(","devices":[)";
    // Nine bytes an id is enough for the largest list used: 5000000 has seven digits and one
    // separator follows it, so appending does not have to reallocate.
    body.reserve(body.size() + count * 9);
    for (int i = 1; i <= count; ++i) {
        body += different ? QByteArray::number(i) : QByteArrayLiteral("10");
        // The last element closes the list instead of adding a comma: a count of 2 gives "1,2]".
        // The count must be at least 1, since with 0 the loop never writes the closing bracket.
        body += i < count ? ',' : ']';
    }
    return body + '}';
}

bs_model station(quint32 id)
{
    bs_model s;
    s.bs_id = id;
    s.online_status = 1;
    return s;
}

class RecordCommands : public ApiBrokerFixture {
protected:
    // Devices 10, 11; stations 1, 2; "user-key" sees device 10 and station 1.
    void startWith(const Options& options = Options(), bool withClients = true)
    {
        // The order matters: prepare comes before database() is used, and the rows and keys are
        // stored before start, so they are already there when the broker side comes up.
        prepare(options);
        auto devices = database().CreateDevRepository(kAdminScope);
        for (quint32 id : {10u, 11u})
            devices->CreateDevice(device(id));
        auto stations = database().CreateBSRepository(kAdminScope);
        for (quint32 id : {1u, 2u})
            stations->CreateStation(station(id));
        // Without clients the database holds no administrator, which is the state the two tests
        // about creating the first one begin from.
        if (withClients) {
            addClient("admin-key", client_model::admin);
            addClient("user-key", client_model::user, {10}, {1});
        }
        start(options);
        // Wired as in the server: the engine has storage write what it hands on.
        QObject::connect(&engine(), &VantriMan::db_delete_stations, storagePtr().get(), &DBMan::delete_stations);
        // The "clients" command is seen to work by asking the database, so this connection must
        // exist before a test sends it; the same holds for the one above and "deletestation".
        QObject::connect(&engine(), &VantriMan::db_add_or_update_client_info, storagePtr().get(),
                         &DBMan::addOrUpdateClientInfo);
    }
    // Takes the data of a response and of an error alike. An error's data is a string, which
    // toArray and toObject turn into an empty array or object.
    QJsonValue data(const QJsonObject& reply) { return reply.value("data"); }
    // The check on msg_type does not stop the test: the text is still returned, so a failure shows
    // both the wrong type and what came instead of the expected message.
    QString errorOf(const QJsonObject& reply)
    {
        EXPECT_EQ(reply.value("msg_type").toString(), "error");
        return reply.value("data").toString();
    }
    // QJsonObject keeps its keys sorted and the compact form has no spaces, so a reply can be
    // compared with a literal whatever order its keys were inserted in: "not_stored" stands before
    // "result". Data that is not an array is written as an object.
    QString text(const QJsonValue& v)
    {
        return v.isArray() ? QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact))
                           : QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    }
};

} // namespace

TEST_F(RecordCommands, MessagesAndTheirDeletion)
{
    startWith();
    // Read once and used both in the stored rows and in the delete request, because the deletion
    // has to name the same second as the row.
    const qint64 detected = tarvex::Clock::nowSecs() - 60;
    for (quint32 modem : {10u, 11u}) {
        ultr_model m;
        m.modem_id = modem;
        m.station_id = 1;
        m.iterator = 3;
        m.payload = QByteArray::fromHex("abcd");
        m.time_detected = m.time_saved = QDateTime::fromSecsSinceEpoch(detected, Qt::UTC);
        m.type = EntryType::ULAPP;
        database().CreateUltrRepository(kAdminScope)->AddMessage(m);
    }
    // Two rows are stored that differ only in their device; the user's key gets the one of device
    // 10, and its payload comes back as upper-case hex.
    const QJsonValue mine = data(call({{"msg_type", "messages"}, {"api_key", "user-key"}}));
    ASSERT_EQ(mine.toArray().size(), 1);
    EXPECT_EQ(mine.toArray().at(0).toObject().value("payload").toString(), "ABCD");
    EXPECT_EQ(mine.toArray().at(0).toObject().value("modem_id").toInt(), 10);
    EXPECT_EQ(errorOf(call({{"msg_type", "messages"}, {"api_key", "nobody"}})), "no api key(s) in db nobody");

    EXPECT_EQ(errorOf(call({{"msg_type", "deletemessage"}, {"api_key", "user-key"}, {"modem_id", 10}})),
              "Too few parameters for delete");
    // Names the message by time, device, type, station and iterator; the request above, with the
    // device alone, is refused.
    const QJsonObject del{{"msg_type", "deletemessage"}, {"api_key", "user-key"}, {"time_detected", detected},
                          {"modem_id", 10}, {"type", 3}, {"station_id", 1}, {"iter", 3}};
    EXPECT_EQ(text(data(call(del))), R"({"result":true})");
    EXPECT_EQ(data(call({{"msg_type", "messages"}, {"api_key", "user-key"}})).toArray().size(), 0);
    // The administrator still sees one message, that of device 11, so the deletion took the named
    // row and not its twin with the same time, station and iterator.
    EXPECT_EQ(data(call({{"msg_type", "messages"}, {"api_key", "admin-key"}})).toArray().size(), 1);
}

TEST_F(RecordCommands, StationsListWriteAndDelete)
{
    Options o;
    // The device publisher is needed because the test reads what "bs_write" sends out with
    // nextPublication.
    o.device_publisher = true;
    o.settings.insert("DBMAN/DEVICES_DEL_GRANTED", "true");
    startWith(o);
    EXPECT_EQ(text(data(call({{"msg_type", "bs"}, {"api_key", "admin-key"}, {"list", "true"}}))),
              R"({"stations":2,"x_ids":[1,2]})");
    // The same command counts only what the key covers: two stations for the administrator above,
    // one for the user.
    EXPECT_EQ(text(data(call({{"msg_type", "bs"}, {"api_key", "user-key"}, {"total", "true"}}))), R"({"stations":1})");

    const QJsonObject written =
        call({{"msg_type", "bs_write"},
              {"api_key", "user-key"},
              {"bs_array", QJsonArray{QJsonObject{{"bs_id", 1}, {"address", "Pier 4"}, {"latitude", -41.3}}}}});
    EXPECT_EQ(text(data(written)), R"({"result":true})");
    const std::optional<QJsonObject> published = nextPublication();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->value("msg_type").toString(), "bs_parameters");
    // The engine is polled, since the reply and the publication do not show that its station has
    // been changed yet.
    ASSERT_TRUE(testenv::waitUntil([&] { return engine().findStation(1)->get_model().address == "Pier 4"; }));
    // An exact comparison: the latitude has to pass through JSON and the engine without being
    // rounded.
    EXPECT_EQ(engine().findStation(1)->get_model().latitude, -41.3);

    EXPECT_EQ(errorOf(call({{"msg_type", "bs_write"},
                            {"api_key", "user-key"},
                            {"bs_array", QJsonArray{QJsonObject{{"bs_id", 2}, {"address", "x"}}}}})),
              "Not authorized: station 2");
    EXPECT_FALSE(nextPublication(300)) << "nothing of a refused write is published";

    // Station 1 is the user's and station 2 is not. The request is refused as a whole, so station
    // 1 must still be stored afterwards.
    EXPECT_EQ(errorOf(call({{"msg_type", "deletestation"}, {"api_key", "user-key"}, {"bs_ids", QJsonArray{1, 2}}})),
              "Not authorized: station 2")
        << "another's station refuses the whole request";
    EXPECT_TRUE(database().CreateBSRepository(kAdminScope)->IsStationExists(1));
    // An id that is not stored is no reason to refuse: station 3 is listed under "not_stored"
    // while station 1 is deleted.
    EXPECT_EQ(text(data(call({{"msg_type", "deletestation"}, {"api_key", "user-key"}, {"bs_ids", QJsonArray{1, 3}}}))),
              R"({"not_stored":[3],"result":true})");
    // Both places are awaited, because the engine drops the station and storage deletes the row on
    // the engine's signal, through the connection made in startWith.
    ASSERT_TRUE(testenv::waitUntil(
        [&] { return !engine().findStation(1) && !database().CreateBSRepository(kAdminScope)->IsStationExists(1); }));
    EXPECT_TRUE(database().CreateBSRepository(kAdminScope)->IsStationExists(2)) << "not the user's: kept";
}

TEST_F(RecordCommands, FirstAdministratorOnlyOnThePrivateConnection)
{
    startWith(Options(), false);
    // The request carries no api_key, so the connection it arrives on is all that could entitle
    // it.
    const QJsonObject request{
        {"msg_type", "clients"},
        {"clients_devices", QJsonArray{QJsonObject{{"api_key", "root"}, {"role", "admin"}, {"dev_id", QJsonArray{10}}}}}};
    EXPECT_EQ(errorOf(call(request)), "Not authorized") << "the main connection may not create the first administrator";
    EXPECT_TRUE(silentFor(300)) << "one reply only; queued work has run";
    // Checked only after the quiet spell above; looked up straight after the reply, a client
    // stored by work still in the queue would be missed.
    EXPECT_FALSE(database().CreateClientRepository()->IsAdminExists());
}

TEST_F(RecordCommands, PrivateConnectionCreatesTheFirstAdministrator)
{
    Options o;
    o.private_connection = true;
    startWith(o, false);
    const QJsonObject request{
        {"msg_type", "clients"},
        {"clients_devices", QJsonArray{QJsonObject{{"api_key", "root"}, {"role", "admin"}, {"dev_id", QJsonArray{10}}}}}};
    EXPECT_EQ(text(data(call(request))), R"({"result":true})");
    // The wait is also needed for the next request: it is refused only because an administrator is
    // stored by then.
    ASSERT_TRUE(testenv::waitUntil([&] { return database().CreateClientRepository()->IsAdminExists(); }));
    EXPECT_EQ(newLogLines().filter("clients taken from the private API connection: 1 client(s), 1 administrator(s)").size(),
              1);
    EXPECT_EQ(errorOf(call(request)), "Not authorized") << "once one is stored, only an administrator's key";
    // The same request with the key it created is accepted, which also shows that a client already
    // stored can be sent again.
    QJsonObject byRoot = request;
    byRoot.insert("api_key", "root");
    EXPECT_EQ(text(data(call(byRoot))), R"({"result":true})");
}

TEST_F(RecordCommands, StationHistoryAndStatistics)
{
    startWith();
    bs_model row = station(1);
    row.last_hb_time = tarvex::Clock::nowUtc().addSecs(-30);
    row.temperature = 25;
    database().CreateStationHistoryRepository(kAdminScope)->AddHistory(row);
    const QJsonArray history = data(call({{"msg_type", "sthistory"}, {"api_key", "user-key"}})).toArray();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history.at(0).toObject().value("temperature").toInt(), 25);
    // The history row just stored yields no statistics: the answer is an empty list, not an error.
    EXPECT_EQ(text(data(call({{"msg_type", "ststats"}, {"api_key", "user-key"}}))), "[]");
}

TEST_F(RecordCommands, DownlinkQueries)
{
    startWith();
    for (quint32 modem : {10u, 11u}) {
        dlapp_model d;
        d.tag_id = QStringLiteral("tag-%1").arg(modem);
        d.modem_id = modem;
        d.payload = QByteArray::fromHex("01");
        // Two things packed into one value: 0x40 | 63 is 127. The status reply below must take it
        // apart again, with ACK 1 from the 0x40 bit and phy 63 from the six bits under it.
        d.flags = 0x40 | 63;
        d.status = dlapp_model::dl_queued;
        d.posted_time = tarvex::Clock::nowUtc().addSecs(-5);
        // A negative value, so that a sign lost in storage or in the reply would show.
        d.snr = -4;
        database().CreateDlappRepository(kAdminScope)->AddMessage(d);
    }
    const QJsonArray listed = data(call({{"msg_type", "dl_messages"}, {"api_key", "user-key"}})).toArray();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.at(0).toObject().value("tag_id").toString(), "tag-10");
    EXPECT_EQ(listed.at(0).toObject().value("snr").toInt(), -4);

    const QJsonObject own = data(call({{"msg_type", "dl_message_status"}, {"api_key", "user-key"}, {"tag_id", "tag-10"}}))
                                .toObject();
    EXPECT_EQ(own.value("ACK").toInt(), 1);
    EXPECT_EQ(own.value("phy").toInt(), 63);
    // Asking for a tag of device 11 gives an error, whereas the list above simply leaves that
    // downlink out.
    EXPECT_EQ(errorOf(call({{"msg_type", "dl_message_status"}, {"api_key", "user-key"}, {"tag_id", "tag-11"}})), "Not authorized")
        << "another client's downlink";
}

TEST_F(RecordCommands, EveryListOfIdsIsBoundedBeforeAnyQuery)
{
    Options o;
    o.device_publisher = true;
    o.settings.insert("DBMAN/DEVICES_DEL_GRANTED", "true");
    startWith(o);
    QJsonArray tooMany; // 1, 2, 3 …: devices 10 and 11 and stations 1 and 2 among them
    // One id more than allowed, all different, so the list is refused at the smallest size that
    // must be.
    for (int id = 1; id <= params::kMaxIdsPerList + 1; ++id)
        tooMany.append(id);
    struct Case {
        const char* msg_type;
        const char* key;
        const char* api_key;
    };
    // The user's key does not cover most ids in the list, yet the expected error is the one about
    // its length, so the length is judged before the rights. The deletions and "publishall" use
    // the administrator's key, with deleting switched on in the settings, so that the limit alone
    // keeps them from taking effect.
    const Case cases[] = {
        {"messages", "devices", "user-key"},     {"messages", "bs_ids", "user-key"},
        {"messages", "message_types", "user-key"}, {"dl_messages", "devices", "user-key"},
        {"dl_messages", "bs_ids", "user-key"},   {"dl_messages", "statuses", "user-key"},
        {"device", "dev_ids", "user-key"},       {"bs", "bs_ids", "user-key"},
        {"stinfo", "bs_ids", "user-key"},        {"stinfo", "dev_ids", "user-key"},
        {"devsnr", "dev_ids", "user-key"},       {"sthistory", "bs_ids", "user-key"},
        {"ststats", "bs_ids", "user-key"},       {"deletedevice", "dev_ids", "admin-key"},
        {"deletestation", "bs_ids", "admin-key"}, {"publishall", "dev_ids", "admin-key"},
        {"publishall", "bs_ids", "admin-key"},
    };
    for (const Case& c : cases) {
        const QJsonObject reply = call({{"msg_type", c.msg_type}, {"api_key", c.api_key}, {c.key, tooMany}});
        EXPECT_EQ(errorOf(reply), tooManyIdsIn(c.key)) << c.msg_type << " " << c.key;
    }
    EXPECT_FALSE(nextPublication(300)) << "publishall published nothing";
    EXPECT_TRUE(engine().findDevice(10) && engine().findStation(1)) << "nothing deleted";
    EXPECT_TRUE(database().CreateDevRepository(kAdminScope)->IsDeviceExists(10));
    EXPECT_TRUE(database().CreateBSRepository(kAdminScope)->IsStationExists(1));

    // As many elements as the refused list, but 11 and 10 by turns. It passes because the limit
    // counts different ids, and the answer gives them in ascending order although 11 came first.
    QJsonArray repeated; // many elements, two ids
    for (int i = 0; i <= params::kMaxIdsPerList; ++i)
        repeated.append(i % 2 ? 10 : 11);
    EXPECT_EQ(text(data(call({{"msg_type", "device"}, {"api_key", "admin-key"}, {"list", "true"}, {"dev_ids", repeated}}))),
              R"({"modems":2,"x_ids":[10,11]})")
        << "each id read once";
}

TEST_F(RecordCommands, AListOfFiveMillionIdsIsRefusedAndFiveMillionRepeatsReadAsOne)
{
    startWith();
    // A single row of device 10, so the answer to the second request shows whether a repeated id
    // also repeats its rows.
    ultr_model m;
    m.modem_id = 10;
    m.station_id = 1;
    m.payload = QByteArray::fromHex("abcd");
    m.time_detected = m.time_saved = tarvex::Clock::nowUtc().addSecs(-60);
    m.type = EntryType::ULAPP;
    database().CreateUltrRepository(kAdminScope)->AddMessage(m);

    // About 39 MB of JSON: some 33.9 million digits and 5 million separators. Hence the much
    // longer wait for the reply.
    publishRaw(messagesRequestWith(5000000, true, replyKey));
    std::optional<QJsonObject> reply = nextReply(120000);
    ASSERT_TRUE(reply);
    // The refusal still carries the request's cmd_id, so the sender can tell which request was too
    // long.
    EXPECT_EQ(reply->value("cmd_id").toString(), "long");
    EXPECT_EQ(errorOf(*reply), tooManyIdsIn("devices"));

    // The same number of elements, each of them 10, stays within the limit as one id and returns
    // the one row once.
    publishRaw(messagesRequestWith(5000000, false, replyKey));
    reply = nextReply(120000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("msg_type").toString(), "response");
    const QJsonArray rows = data(*reply).toArray();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).toObject().value("modem_id").toInt(), 10);
}
