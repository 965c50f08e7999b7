// "bs", "bs_write" and "deletestation" over the real storage plugin: the scope, paging before
// the handler's filters, every filter at its bounds, the distance, and what the writes hand
// to the engine and, through it, to storage.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "as_listed.h"
#include "bs.h"
#include "bs_read_api_handler.h"
#include "bs_write_api_handler.h"
#include "delete_station_api_handler.h"
#include "environment.h"
#include "gps_distance.h"
#include "ibs_repository.h"
#include "pooled_connection.h"
#include "vantri_man_door.h"
#include "record_command_fixture.h"

using namespace recordcmd;

namespace {

// Common base of the fixture stations: online, last position 60 s ago, last heartbeat 30 s ago.
// Fields not set here or in fixtureStations() keep the bs_model defaults, and several filter rows
// rely on those.
bs_model station(quint32 id)
{
    bs_model s;
    s.bs_id = id;
    s.online_status = 1;
    s.gps_lasttime = QDateTime::fromSecsSinceEpoch(kNowSecs - 60, Qt::UTC);
    s.last_hb_time = QDateTime::fromSecsSinceEpoch(kNowSecs - 30, Qt::UTC);
    return s;
}

// 1 and 2 linked to user-a, 3 to user-b, 4 to nobody.
std::list<bs_model> fixtureStations()
{
    // Station 1 has no position set and counts as lying at 0, 0, so its distance from that point
    // is 0 and it passes even a radius of 0.
    bs_model s1 = station(1);
    s1.dl_status = 1;
    s1.status_duration = 100;
    s1.noise = -110;
    s1.temperature = 10;
    s1.fpga_temperature = 40;
    s1.dl_aver_busyness = 5;
    s1.rev_list = {"r1", "r2"};
    s1.bs_type = "outdoor";
    s1.mode = "normal";
    s1.timezone = "Europe/Moscow";

    bs_model s2 = station(2);
    s2.online_status = 2;
    // The largest unsigned 32-bit value, which is also what a filter value of -1 is read as. It
    // lets the duration filters show that they compare unsigned.
    s2.status_duration = 4294967295u;
    s2.noise = -100;
    s2.temperature = 20;
    s2.rev_list = {"r2"};
    s2.bs_type = "indoor";
    s2.mode = "test";
    s2.timezone = "Asia/Tokyo";
    s2.timezone_offset = 32400;
    // One degree east of 0, 0 on the equator, 111226.296875 m away, which is the worked distance
    // the radius rows are built around.
    s2.longitude = 1.0;
    s2.address = "Main street 5";
    s2.comment = "roof";
    s2.ul_foreigh_access = 0;
    s2.dl_foreigh_access = 0;

    // No temperature is set, so this station stands for an unknown one in the temperature filters.
    // Its address and comment differ from station 2's in the case of their first letter, which
    // makes the substring filters show that case counts.
    bs_model s3 = station(3);
    s3.noise = -90;
    s3.latitude = -33.9;
    s3.longitude = -70.6;
    s3.address = "main street";
    s3.comment = "Roof";

    bs_model s4 = station(4);
    // One below the upper bound of 20 in the temperature window, while station 2 sits exactly on
    // it: 19 stays and 20 falls out.
    s4.noise = -120;
    s4.temperature = 19;
    s4.status_duration = 50;
    s4.dl_aver_busyness = 200;
    // About 112339 m from 0, 0, so it falls outside the radius of 111227 that still takes station
    // 2.
    s4.longitude = 1.01;
    return {s1, s2, s3, s4};
}

// Expected reply to a request with the list switch: the number of stations and their ids, without
// the station objects. ids({1, 2}) gives {"stations":2,"x_ids":[1,2]}, and an empty list gives a
// count of 0 with [].
QString ids(std::initializer_list<int> kept)
{
    QStringList parts;
    for (int id : kept)
        parts << QString::number(id);
    return QStringLiteral(R"({"stations":%1,"x_ids":[%2]})").arg(kept.size()).arg(parts.join(','));
}

} // namespace

// Reads are answered from storage, while writes and deletes go to the engine, which applies them
// later and passes them on to storage. A test therefore calls settle() after write() or remove()
// before it looks at held() or stored(). SetUp() gives each test the same four stations, so
// changes do not carry over.
class Stations : public RecordCommandTest {
protected:
    void SetUp() override
    {
        RecordCommandTest::SetUp();
        Setup s;
        s.stations = fixtureStations();
        start(s);
    }
    QString list(const QString& data)
    {
        return run([&] {
            BsReadApiHandler h(std::make_shared<pooled_connection>(), environment::instance()->get_logger());
            return testcmd::run_as_listed(h, command("bs", data));
        });
    }
    // The reply tells that the request was accepted, not that it has taken effect: the handler
    // hands the change to the engine through its API, and the station held there changes once the
    // engine's events have run.
    QString write(const QString& data)
    {
        return run([&] {
            BsWriteApiHandler h(std::make_shared<pooled_connection>(), makeEngineApi(engine), nullptr);
            return testcmd::run_as_listed(h, command("bs_write", data));
        });
    }
    QString remove(const QString& data)
    {
        return run([&] {
            DeleteStationApiHandler h(makeEngineApi(engine), std::make_shared<pooled_connection>());
            return testcmd::run_as_listed(h, command("deletestation", data));
        });
    }
    // Reads through a new repository on each call, so it shows what storage has now. It lags
    // behind held() until the engine has flushed its batch.
    bs_model stored(int id) { return storage->CreateBSRepository(kAdminScope)->GetStation(id); }
    bool isStored(int id) { return storage->CreateBSRepository(kAdminScope)->IsStationExists(id); }
    // The engine's own copy of the station. The result of findStation() is used unchecked, so ask
    // only for an id the engine still holds; after a delete, test findStation() itself.
    const bs_model& held(quint32 id) { return engine->findStation(id)->get_model(); }
};

// One degree is 3.14159265 * 6372797.56 / 180, about 111226.3 m. The floats are compared exactly
// because the radius filter has a case where distance and radius are equal, and a change in the
// last digit would move station 2 across that bound.
TEST(GpsDistance, WorkedExamples)
{
    EXPECT_EQ(CalcGPSDistance(0, 0, 0, 1), 111226.296875f) << "one degree of longitude on the equator";
    EXPECT_EQ(CalcGPSDistance(0, 0, 1, 0), 111226.296875f) << "and of latitude";
    EXPECT_EQ(CalcGPSDistance(55.75f, 37.62f, 55.75f, 37.62f), 0.0f);
    EXPECT_EQ(CalcGPSDistance(0, 0, 0, 180), float(3.141592653589793 * 6372797.56085)) << "half the circle";
    EXPECT_EQ(CalcGPSDistance(-33.9f, -70.6f, -33.9f, -70.6f), 0.0f);
}

// Selection has two stages. Storage applies the key's scope, the ids, the online status and the
// page; the handler then filters what is on that page. With limit 1 the page is station 1, which
// is outdoor, so a filter for indoor leaves nothing, while limit 2 brings in station 2. The total
// comes from the first stage, so it counts both stations of user-a despite the type filter and the
// limit. Unlike in the history command, limit 0 means no limit.
TEST_F(Stations, StorageSelectionPagingAndForms)
{
    struct Row {
        const char* name;
        QString data;
        QString reply;
    } table[] = {
        {"administrator: every station in id order", R"({"api_key":"adm-key","list":"TRUE"})", ids({1, 2, 3, 4})},
        {"user: its own", R"({"api_key":"user-a","list":"true"})", ids({1, 2})},
        {"the other user", R"({"api_key":["user-b"],"list":"True"})", ids({3})},
        {"ids outside the scope are not returned", R"({"api_key":"user-a","bs_ids":[1,3],"list":"TRUE"})", ids({1})},
        {"ids as texts", R"({"api_key":"adm-key","bs_ids":["4","3"],"list":"TRUE"})", ids({3, 4})},
        {"an id that is no number is refused", R"({"api_key":"adm-key","bs_ids":["4","x"],"list":"TRUE"})",
         "error: element 1 of \"bs_ids\" is not a whole number from -2147483648 to 4294967295"},
        {"one id in place of the list", R"({"api_key":"adm-key","bs_ids":4,"list":"TRUE"})", ids({4})},
        {"the text of one id", R"({"api_key":"adm-key","bs_ids":"3","list":"TRUE"})", ids({3})},
        {"ids neither an array nor an id are refused", R"({"api_key":"adm-key","bs_ids":{"a":1},"list":"TRUE"})",
         "error: \"bs_ids\" must be a whole number from -2147483648 to 4294967295 or an array of them"},
        {"offline", R"({"api_key":"adm-key","online_status":2,"list":"TRUE"})", ids({2})},
        {"status as text is refused", R"({"api_key":"adm-key","online_status":"2","list":"TRUE"})",
         "error: \"online_status\" must be a whole number from -2147483648 to 2147483647"},
        {"page", R"({"api_key":"adm-key","limit":2,"list":"TRUE"})", ids({1, 2})},
        {"second page", R"({"api_key":"adm-key","limit":2,"offset":2,"list":"TRUE"})", ids({3, 4})},
        {"limit 0: no limit", R"({"api_key":"adm-key","limit":0,"list":"TRUE"})", ids({1, 2, 3, 4})},
        {"limit as text is refused", R"({"api_key":"adm-key","limit":"1","list":"TRUE"})",
         "error: \"limit\" must be a whole number from -2147483648 to 2147483647"},
        {"filters apply after paging", R"({"api_key":"adm-key","limit":2,"bs_type":"indoor","list":"TRUE"})",
         ids({2})},
        {"a page can shrink to nothing", R"({"api_key":"adm-key","limit":1,"bs_type":"indoor","list":"TRUE"})",
         ids({})},
        {"total: storage's count", R"({"api_key":"adm-key","total":"true"})", R"({"stations":4})"},
        {"total ignores the handler's filters and the limit",
         R"({"api_key":"user-a","total":"TRUE","bs_type":"indoor","limit":1})", R"({"stations":2})"},
        {"total with status", R"({"api_key":"adm-key","total":"TRUE","online_status":1})", R"({"stations":3})"},
        {"list and total together", R"({"api_key":"adm-key","total":"TRUE","list":"TRUE"})", ids({})},
        {"unknown key", R"({"api_key":"nobody","list":"TRUE"})", "error: no api key(s) in db nobody"},
        {"empty key", R"({"api_key":"","list":"TRUE"})", "error: no api key(s) in db "},
    };
    for (const Row& r : table)
        EXPECT_EQ(list(r.data), r.reply) << r.name;

    // The switches are texts: "TRUE", "true" and "True" work, but the JSON value true does not.
    // The reply is then the array of full station objects, the same form as without a switch.
    EXPECT_TRUE(list(R"({"api_key":"adm-key","total":true})").startsWith("[{")) << "a boolean switch is off";
    EXPECT_EQ(QJsonDocument::fromJson(list(R"({"api_key":"adm-key"})").toUtf8()).array().size(), 4);
}

// Pins the full object and the defaults of a sparsely filled station. Unknown temperatures are
// null here, whereas a history row gives them as -1000. The time zone and its offset of 10800 were
// not set by the fixture either.
TEST_F(Stations, ObjectOfASouthernWesternStation)
{
    EXPECT_EQ(list(R"({"api_key":"user-b"})"),
              QStringLiteral(R"([{"address":"main street","bs_id":3,"bs_state":0,"bs_type":"","comment":"Roof",)"
                             R"("dl_aver_busyness":0,"dl_base_freqs":[],"dl_bitrates":[],"dl_foreigh_access":1,)"
                             R"("dl_status":2,"fpga_temperature":null,"gps_lasttime":%1,"hw_rev":"",)"
                             R"("last_hb_time":%2,"latitude":-33.9,"longitude":-70.6,"mode":"","noise":-90,)"
                             R"("online_status":1,"rev_list":[],"status_duration":0,"temperature":null,)"
                             R"("timezone":"Europe/Moscow","timezone_offset":10800,"ul_base_freqs":[],)"
                             R"("ul_bitrates":[],"ul_foreigh_access":1}])")
                  .arg(kNowSecs - 60)
                  .arg(kNowSecs - 30));
}

// Lower bounds (_a) include their value and upper bounds (_b) exclude it: temperatures from 10 to
// 20 keep 10 and 19 but not 20. An unknown temperature lies below -999, so it fails that lower
// bound and passes an upper bound of 0. The radius includes its value. Position and radius are
// read from texts; given as numbers they count as 0, so the row with longitude 1 and radius 500000
// keeps just station 1, at distance 0.
TEST_F(Stations, HandlerFilters)
{
    struct Row {
        const char* name;
        const char* filters;  // JSON members added to an administrator's list request
        QString reply;
    } table[] = {
        {"none", "", ids({1, 2, 3, 4})},
        {"type", R"("bs_type":"indoor")", ids({2})},
        {"type is case-sensitive", R"("bs_type":"Indoor")", ids({})},
        {"mode", R"("mode":"test")", ids({2})},
        {"downlink status", R"("dl_status":2)", ids({2, 3, 4})},
        {"downlink status as text is refused", R"("dl_status":"1")", "error: \"dl_status\" must be a whole number from -2147483648 to 2147483647"},
        {"revision held", R"("rev":"r2")", ids({1, 2})},
        {"revision is exact", R"("rev":"r")", ids({})},
        {"time zone", R"("timezone":"Asia/Tokyo")", ids({2})},
        {"time-zone offset", R"("timezone_offset":32400)", ids({2})},
        {"no uplink foreign access", R"("ul_foreigh_access":0)", ids({2})},
        {"uplink foreign access", R"("ul_foreigh_access":1)", ids({1, 3, 4})},
        {"foreign access as text is refused", R"("dl_foreigh_access":"1")",
         "error: \"dl_foreigh_access\" must be a whole number from -2147483648 to 2147483647"},
        {"downlink foreign access, any non-zero", R"("dl_foreigh_access":7)", ids({1, 3, 4})},
        {"address substring", R"("address_contains":"street")", ids({2, 3})},
        {"address is case-sensitive", R"("address_contains":"Main")", ids({2})},
        {"empty address substring keeps all", R"("address_contains":"")", ids({1, 2, 3, 4})},
        {"comment substring with a quote matches nothing", R"("comment_contains":"roof\"")", ids({})},
        {"comment", R"("comment_contains":"roof")", ids({2})},
        {"temperature window", R"("temperature_a":10,"temperature_b":20)", ids({1, 4})},
        {"unknown temperature fails a lower bound", R"("temperature_a":-999)", ids({1, 2, 4})},
        {"fpga upper bound", R"("fpga_temperature_b":0)", ids({2, 3, 4})},
        {"fpga lower bound", R"("fpga_temperature_a":40)", ids({1})},
        {"noise upper bound alone", R"("noise_b":-100)", ids({1, 4})},
        {"noise lower bound alone", R"("noise_a":-100)", ids({2, 3})},
        {"duration below -1 reads unsigned", R"("status_duration_b":-1)", ids({1, 3, 4})},
        {"duration at least -1 reads unsigned", R"("status_duration_a":-1)", ids({2})},
        {"duration at least 60", R"("status_duration_a":60)", ids({1, 2})},
        {"busyness at least", R"("dl_aver_busyness_a":100)", ids({4})},
        {"busyness below", R"("dl_aver_busyness_b":1)", ids({2, 3})},
        {"within the worked distance", R"("latitude":"0","longitude":"0","radius":"111227")", ids({1, 2})},
        {"a distance equal to the radius keeps", R"("latitude":"0","longitude":"0","radius":"111226.296875")",
         ids({1, 2})},
        {"just short of it drops", R"("latitude":"0","longitude":"0","radius":"111226.28")", ids({1})},
        {"numbers instead of texts read 0", R"("latitude":0,"longitude":1,"radius":500000)", ids({1})},
        {"a radius that is no number reads 0", R"("latitude":"0","longitude":"0","radius":"far")", ids({1})},
        {"two of the three: no position filter", R"("latitude":"0","longitude":"0")", ids({1, 2, 3, 4})},
        {"southern and western point", R"("latitude":"-33.9","longitude":"-70.6","radius":"10")", ids({3})},
    };
    for (const Row& r : table) {
        const QString filters = QString::fromLatin1(r.filters);
        // The comma goes in with the filters, since JSON allows none before the closing brace.
        // Passing both texts to one arg call replaces the markers in a single pass, so a percent
        // sign inside a filter would not be taken for a marker.
        const QString data = QStringLiteral(R"({"api_key":"adm-key","list":"TRUE"%1%2})")
                                 .arg(filters.isEmpty() ? QString() : QStringLiteral(","), filters);
        EXPECT_EQ(list(data), r.reply) << r.name;
    }
    // The radius rows of the table log distances too. Dropping their lines first leaves those of
    // the next request to be counted.
    newLogLines();
    list(R"({"api_key":"user-a","list":"TRUE","latitude":"0","longitude":"0","radius":"1"})");
    // Station 2 is dropped by the radius of 1 m, yet its distance is still logged. The text stops
    // at the whole metres, so the fraction does not matter to the match.
    EXPECT_EQ(newLogLines().filter("Rabbit api man: GPSDistance for BS2: 111226").size(), 1);
}

// Follows one write along its whole way: the reply first, then the engine's copy after settle(),
// and the stored row after the batch is flushed. A key that cannot be written is no error; it is
// listed under "kept" and the rest of the element still applies.
TEST_F(Stations, WriteReachesTheEngineAndStorage)
{
    EXPECT_EQ(write(R"({"api_key":"user-a","bs_array":[{"bs_id":2,"timezone":"UTC","timezone_offset":0,
                         "latitude":-10.5,"longitude":-20.25,"address":"New road","comment":"mast",
                         "ul_foreigh_access":1,"dl_foreigh_access":1,"bs_type":"ignored"}]})"),
              QString(R"({"kept":["bs_type"],"result":true})"))
        << "the answer names what the write did not change";
    settle();
    EXPECT_EQ(newLogLines().filter("VantriMan: External bs update ID: 2").size(), 1);
    const bs_model& h = held(2);
    EXPECT_EQ(h.timezone, QString("UTC"));
    EXPECT_EQ(h.timezone_offset, 0);
    // Both coordinates are exact in binary (-10.5 and -20.25), so they can be compared for
    // equality after passing through JSON, the engine and storage.
    EXPECT_EQ(h.latitude, -10.5);
    EXPECT_EQ(h.longitude, -20.25);
    EXPECT_EQ(h.address, QString("New road"));
    EXPECT_EQ(h.comment, QString("mast"));
    EXPECT_EQ(h.ul_foreigh_access, 1);
    EXPECT_EQ(h.dl_foreigh_access, 1);
    EXPECT_EQ(h.bs_type, QString("indoor")) << "not a writable key";
    // Storage gets the change with the next batch, so the test forces one instead of waiting. The
    // second settle() lets the save finish before the row is read back.
    engine->flush_all_batches();
    settle();
    EXPECT_EQ(stored(2).address, QString("New road")) << "saved with the engine's status batch";
    EXPECT_EQ(stored(2).latitude, -10.5);
}

// The whole array is checked before any element is applied. In the request for stations 1, 3 and
// 2, user-a has no access to 3, so station 1 must keep its comment although it comes first and is
// allowed. That is why the list of changed stations is empty for each refused request.
TEST_F(Stations, WritePerItemAccess)
{
    struct Row {
        const char* name;
        QString data;
        QString reply;
        QList<quint32> changed;  // stations whose comment became "new"
    } table[] = {
        {"no array", R"({"api_key":"adm-key"})", R"({"result":true})", {}},
        {"not an array", R"({"api_key":"adm-key","bs_array":{"bs_id":1,"comment":"new"}})",
         "error: \"bs_array\" must be an array", {}},
        {"an element without bs_id refuses the whole request",
         R"({"api_key":"user-a","bs_array":[{"bs_id":2,"comment":"new"},{"comment":"new"}]})",
         "error: \"bs_id\" in element 1 of \"bs_array\" is missing", {}},
        {"an element that is no object refuses the whole request",
         R"({"api_key":"user-a","bs_array":[{"bs_id":2,"comment":"new"},7]})",
         "error: element 1 of \"bs_array\" must be an object", {}},
        {"an inaccessible element refuses the whole request, naming the station",
         R"({"api_key":"user-a","bs_array":[{"bs_id":1,"comment":"new"},{"bs_id":3,"comment":"new"},
            {"bs_id":2,"comment":"new"}]})",
         "error: Not authorized: station 3", {}},
        {"a station not stored refuses the whole request",
         R"({"api_key":"adm-key","bs_array":[{"bs_id":1,"comment":"new"},{"bs_id":99,"comment":"new"}]})",
         "error: no bs in db 99", {}},
        {"the elements of one request",
         R"({"api_key":"user-a","bs_array":[{"bs_id":1,"comment":"new"},{"bs_id":2,"comment":"new"}]})",
         R"({"result":true})", {1, 2}},
        {"a flag other than 0 or 1 is refused", R"({"api_key":"adm-key","bs_array":[{"bs_id":1,"comment":"new",
            "ul_foreigh_access":5}]})",
         "error: \"ul_foreigh_access\" in element 0 of \"bs_array\" must be a whole number from 0 to 1", {}},
        {"bs_id as a text of its digits, as in an id list",
         R"({"api_key":"adm-key","bs_array":[{"bs_id":"1","comment":"new"}]})", R"({"result":true})", {1}},
        {"bs_id as another text is refused", R"({"api_key":"adm-key","bs_array":[{"bs_id":"one","comment":"new"}]})",
         "error: \"bs_id\" in element 0 of \"bs_array\" must be a whole number from -2147483648 to 4294967295", {}},
        {"administrator, any station", R"({"api_key":"adm-key","bs_array":[{"bs_id":4,"comment":"new"}]})",
         R"({"result":true})", {4}},
        {"unknown key", R"({"api_key":"nobody","bs_array":[{"bs_id":1,"comment":"new"}]})",
         "error: no api key(s) in db nobody", {}},
    };
    for (const Row& r : table) {
        // Puts the comments back directly in the engine, without a write command, so that a "new"
        // left by an earlier row cannot pass for the effect of this one.
        for (quint32 id : {1u, 2u, 3u, 4u})
            engine->findStation(id)->get_mutable_model().comment = QStringLiteral("old");
        EXPECT_EQ(write(r.data), r.reply) << r.name;
        // Also needed after a refusal: a change wrongly sent to the engine would otherwise still
        // be waiting when the comments are compared.
        settle();
        for (quint32 id : {1u, 2u, 3u, 4u})
            EXPECT_EQ(held(id).comment == "new", r.changed.contains(id)) << r.name << " station " << id;
    }

    // A write takes a position as JSON numbers, while the radius filter of the read command takes
    // it as texts. Station 3 starts at -33.9, -70.6, so a latitude that was half applied would
    // show in the checks below.
    EXPECT_EQ(write(R"({"api_key":"adm-key","bs_array":[{"bs_id":3,"latitude":"12.5"}]})"),
              QString(R"(error: "latitude" in element 0 of "bs_array" must be a number from -90 to 90)"));
    settle();
    EXPECT_EQ(held(3).latitude, -33.9) << "a position given as text changes nothing";
    EXPECT_EQ(held(3).longitude, -70.6);
}

// A write changes the fields it names and no other, whatever else is in flight for the
// station: of two writes that both read the station before either was applied, each keeps its
// field, in the engine and in storage.
TEST_F(Stations, TwoWritesInFlightTogetherKeepBothFields)
{
    // No settle() between the two writes: that would let the first take effect and remove the
    // overlap. Station 2 starts with comment "roof" and address "Main street 5", so a write that
    // carried the whole row it had read would bring "roof" back with the new address.
    EXPECT_EQ(write(R"({"api_key":"adm-key","bs_array":[{"bs_id":2,"comment":"mast"}]})"), QString(R"({"result":true})"));
    // Not yet stored: the second write reads the row as it was before the first.
    EXPECT_EQ(write(R"({"api_key":"adm-key","bs_array":[{"bs_id":2,"address":"New road"}]})"),
              QString(R"({"result":true})"));
    settle();
    EXPECT_EQ(held(2).comment, QString("mast"));
    EXPECT_EQ(held(2).address, QString("New road"));
    // The stored row is checked as well, because both changes reach it through the same batch and
    // one could be lost there even if the engine holds both.
    engine->flush_all_batches();
    settle();
    EXPECT_EQ(stored(2).comment, QString("mast"));
    EXPECT_EQ(stored(2).address, QString("New road"));
}

// Every text a station row takes is bounded (UTF-8 bytes, a bound no real value reaches); the
// time-zone name holds no control character, an address or comment may hold line breaks. One
// element breaking a rule refuses the whole request before any element takes effect.
TEST_F(Stations, ATextAboveItsBoundRefusesTheWholeRequest)
{
    // Element 0 is a valid change to station 1 and element 1 carries the text under test for
    // station 2. The expected errors therefore name element 1, and station 1's comment shows
    // whether part of a refused request was applied.
    auto request = [](const char* key, const QString& value) {
        const QJsonArray elements{QJsonObject{{"bs_id", 1}, {"comment", "first"}},
                                  QJsonObject{{"bs_id", 2}, {QLatin1String(key), value}}};
        return QString::fromUtf8(QJsonDocument(QJsonObject{{"api_key", "adm-key"}, {"bs_array", elements}})
                                     .toJson(QJsonDocument::Compact));
    };
    const struct {
        const char* key;
        // Pointer to the model field behind the key, so one loop can read back whichever field it
        // has just written.
        QString bs_model::*field;
        int bound;
        bool line_breaks;
    } fields[] = {{"timezone", &bs_model::timezone, 64, false},
                  {"address", &bs_model::address, 1024, true},
                  {"comment", &bs_model::comment, 4096, true}};
    const QString element1 = QStringLiteral("error: \"%1\" in element 1 of \"bs_array\" ");
    for (const auto& f : fields) {
        // The previous round left "first" in this comment through its accepted requests; without
        // the reset a refused request could not be told from an applied one.
        engine->findStation(1)->get_mutable_model().comment = QStringLiteral("old");
        EXPECT_EQ(write(request(f.key, QString(f.bound + 1, 'x'))),
                  element1.arg(f.key) + QStringLiteral("is longer than %1 bytes").arg(f.bound))
            << f.key;
        // U+00E9 takes two bytes in UTF-8. For the time zone this makes 33 characters, well under
        // 64, but 66 bytes, so a check that counted characters would let it through.
        EXPECT_EQ(write(request(f.key, QString(f.bound / 2 + 1, QChar(0xE9)))),
                  element1.arg(f.key) + QStringLiteral("is longer than %1 bytes").arg(f.bound))
            << f.key << ": bytes, not characters";
        EXPECT_EQ(write(request(f.key, QStringLiteral("line one\r\n\tline two"))),
                  f.line_breaks ? QString(R"({"result":true})") : element1.arg(f.key) + "holds a control character")
            << f.key;
        settle();
        // For the time zone the three requests so far were all refused, so station 1 still has
        // "old". For address and comment the one with line breaks was accepted, and its element 0
        // wrote "first".
        EXPECT_EQ(held(1).comment, QString(f.line_breaks ? "first" : "old"))
            << f.key << ": the element before took effect only with the request";
        // Exactly at the bound is still accepted: 64 bytes for the time zone, against 65 refused
        // above.
        EXPECT_EQ(write(request(f.key, QString(f.bound, 'y'))), QString(R"({"result":true})")) << f.key << " at the bound";
        settle();
        EXPECT_EQ(held(2).*f.field, QString(f.bound, 'y')) << f.key;
    }
    // Three megabytes in one comment get the same refusal as a single byte too many, so the
    // request still arrives and is parsed as a whole.
    EXPECT_EQ(write(request("comment", QString(3 * 1024 * 1024, 'c'))),
              element1.arg("comment") + "is longer than 4096 bytes");
    // The extreme case of a control character, a zero in the middle of the request's data. JSON
    // carries it as an escape, and an address accepts it where a time zone would be refused.
    EXPECT_EQ(write(request("address", QStringLiteral("a") + QChar(0))), QString(R"({"result":true})"))
        << "a free text may hold any character";
}

// A user's request is checked against the stored stations: another user's station refuses it all,
// while an id not stored is left out and named in the reply. Each call of newLogLines() starts
// from the last one, so the counts below belong to the latest request.
TEST_F(Stations, DeleteRemovesFromEngineAndStorage)
{
    EXPECT_EQ(remove(R"({"api_key":"user-a","bs_ids":["1",3,99]})"), QString("error: Not authorized: station 3"))
        << "another's station refuses the whole request";
    // The engine gets its chance to act before the log is searched; without this the missing line
    // would prove nothing.
    settle();
    EXPECT_TRUE(newLogLines().filter("VantriMan: external stations delete").isEmpty()) << "before anything is deleted";
    EXPECT_TRUE(isStored(1));

    EXPECT_EQ(remove(R"({"api_key":"user-a","bs_ids":["1",99]})"), QString(R"({"not_stored":[99],"result":true})"))
        << "an id not stored is named";
    settle();
    // One station, although two ids were sent: 99 is not stored and is not passed to the engine
    // for a user.
    EXPECT_EQ(newLogLines().filter("VantriMan: external stations delete for 1 stations").size(), 1);
    EXPECT_FALSE(engine->findStation(1));
    EXPECT_FALSE(isStored(1));
    EXPECT_TRUE(isStored(3));

    EXPECT_EQ(remove(R"({"api_key":"user-b","bs_ids":[98]})"), QString(R"({"not_stored":[98],"result":true})"));
    settle();
    EXPECT_EQ(newLogLines().filter("VantriMan: external stations delete for 0 stations").size(), 1)
        << "the engine still runs its delete";

    // The set sent to the engine is 4 and 99, hence two stations in the log: the second 4 is
    // merged and 99 stays in, though the reply names it as not stored.
    EXPECT_EQ(remove(R"({"api_key":"adm-key","bs_ids":[4,4,99]})"), QString(R"({"not_stored":[99],"result":true})"));
    settle();
    EXPECT_EQ(newLogLines().filter("VantriMan: external stations delete for 2 stations").size(), 1)
        << "an administrator's ids go to the engine whether stored or not; a repeated id counts once";
    EXPECT_FALSE(isStored(4));
    EXPECT_TRUE(isStored(2));

    EXPECT_EQ(remove(R"({"api_key":"user-a","bs_ids":2})"), QString(R"({"result":true})")) << "one id";
    settle();
    EXPECT_FALSE(isStored(2));
    EXPECT_EQ(remove(R"({"api_key":"adm-key","bs_ids":"3"})"), QString(R"({"result":true})")) << "the text of one id";
    settle();
    EXPECT_FALSE(isStored(3));

    EXPECT_EQ(remove(R"({"api_key":"adm-key","bs_ids":{"a":1}})"),
              QString("error: \"bs_ids\" must be a whole number from -2147483648 to 4294967295 or an array of them"));
    EXPECT_EQ(remove(R"({"api_key":"nobody","bs_ids":[2]})"), QString("error: no api key(s) in db nobody"));
}

// Derives from the common fixture and not from Stations, whose SetUp() already starts with the
// delete permission granted. The test has to call start() itself to withhold it.
class StationsWithoutDeletePermission : public RecordCommandTest {};

TEST_F(StationsWithoutDeletePermission, DeleteIsRefused)
{
    Setup s;
    s.stations = fixtureStations();
    s.deleteGranted = false;
    start(s);
    // The second request has no key at all and gets the same refusal, so the permission is checked
    // before the key.
    for (const char* data : {R"({"api_key":"adm-key","bs_ids":[1]})", R"({"bs_ids":[1]})"}) {
        const QString reply = run([&] {
            DeleteStationApiHandler h(makeEngineApi(engine), std::make_shared<pooled_connection>());
            return testcmd::run_as_listed(h, command("deletestation", data));
        });
        EXPECT_EQ(reply, QString("error: Station delete denied!")) << data;
    }
    // Lets a delete that had slipped through run first, so that finding the station in the engine
    // and in storage means something.
    settle();
    EXPECT_TRUE(engine->findStation(1));
    EXPECT_TRUE(storage->CreateBSRepository(kAdminScope)->IsStationExists(1));
}
