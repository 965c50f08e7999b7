// "device": storage selection, paging and counts per client scope, the shard, the handler's
// own filters, the station-data clear seen by the engine, position estimates and key lists.
#include <QJsonArray>
#include <QJsonObject>

#include "as_listed.h"
#include "device_command_fixture.h"
#include "phy.h"
#include "device_read_api_handler.h"
#include "environment.h"
#include "iclient_repository.h"
#include "idev_repository.h"
#include "json_man.h"
#include "pooled_connection.h"
#include "vantri_dev.h"
#include "vantri_man_door.h"

using namespace devicecmd;

namespace {

// Stored in this order: 10, 11 (user A), 12 (user B), 13 (nobody's).
std::list<vantri_dev_model> fixtureDevices()
{
    // Device 10 is heard best by station 1, with SNR 12 against 3, and its offset of 500 there is
    // the largest in the set. This makes it the one match for work_bs 1 and for max_offset 20.
    vantri_dev_model a = device(10);
    a.bs_data.insert(1, heardBy(1, -70.0f, 500.0, 12.0f));
    a.bs_data.insert(2, heardBy(2, -80.0f, 0.0, 3.0f));
    vantri_dev_model b = device(11);
    b.prot_model.dl_mode = vantri_mode_t::DRX;
    b.latitude = -12.5;  // south and west: a position all the same
    b.longitude = -45.25;
    // The offset of -20 is a boundary case: max_offset 20 leaves the device out because the
    // comparison is strict, while max_offset 0 lets it in by absolute value.
    b.bs_data.insert(2, heardBy(2, -90.0f, -20.0, 9.0f));
    vantri_dev_model c = device(12);
    c.hw_type = QStringLiteral("o'brien");
    c.protocol = QStringLiteral("gas");
    // Both offsets are 0, so even max_offset 0 does not list this device.
    c.bs_data.insert(3, heardBy(3, -60.0f));  // a station without a position
    c.bs_data.insert(9, heardBy(9, -50.0f));  // a station the engine does not know
    vantri_dev_model d = device(13);
    d.hw_type = QStringLiteral("wa-old");
    // A revision of 3 on a type containing wa makes this the one device find_invalid lists. It has
    // no station entries either, so it is also the one answer to work_bs 0.
    d.vantri_ver = 3;
    return {a, b, c, d};
}

std::list<bs_model> fixtureStations()
{
    // Station 3 at 0, 0 counts as having no known position. Station 9, which device 12 refers to,
    // is left out on purpose of this list, so neither of that device's stations can give an
    // estimate.
    return {station(1, 55.0, 37.0), station(2, -33.9, -70.6), station(3, 0.0, 0.0)};
}

} // namespace

// Runs the device command against the fixture's storage and engine, and builds the expected
// objects from rows read back from storage, so that values the test did not set itself are
// expected just as they were stored.
class DeviceRead : public DeviceCommandTest {
protected:
    QString list(const QString& data)
    {
        return run([&] {
            DeviceReadApiHandler h(std::make_shared<pooled_connection>(), makeEngineApi(engine), shard,
                                   environment::instance()->get_logger());
            return testcmd::run_as_listed(h, command("device", data));
        });
    }
    // The device objects the command is expected to write, from the stored rows.
    QJsonObject stored(quint32 id, const std::function<void(vantri_dev_model&)>& change = {})
    {
        // The client is made up on the spot and need not be stored: its administrator role is what
        // lets the row be read whoever owns the device.
        vantri_dev_model d = storage->CreateDevRepository({client_model{"x", 0, client_model::admin}})->GetDevice(int(id));
        // The change adds what the command puts on top of the stored row, such as an estimated
        // position or the key list.
        if (change)
            change(d);
        return JSONMan::toJson<vantri_dev_model>(d);
    }
    static QString compact(const QJsonArray& a)
    {
        // Replies are compared as text, so the expected array has to be written without whitespace
        // too, with its devices in the order of the reply.
        return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
    }
};

// One store serves the whole table, since none of its requests changes anything. When a request
// names several answer forms, list comes before total, total before types and types before
// protocols. Paging happens in storage, while find_invalid, max_offset and work_bs are applied by
// the handler to the rows read.
TEST_F(DeviceRead, SelectionPagingAndCountsPerScope)
{
    start(fixtureDevices(), fixtureStations());
    struct Row {
        const char* name;
        QString data;
        QString reply;
    } rows[] = {
        {"administrator sees all", R"({"api_key":"adm-key","list":"true"})", R"({"modems":4,"x_ids":[10,11,12,13]})"},
        {"list as the text 1", R"({"api_key":"adm-key","list":"1"})", R"({"modems":4,"x_ids":[10,11,12,13]})"},
        {"list as mixed case", R"({"api_key":"adm-key","list":"True"})", R"({"modems":4,"x_ids":[10,11,12,13]})"},
        {"count", R"({"api_key":"adm-key","total":"true"})", R"({"modems":4})"},
        {"count ignores the page", R"({"api_key":"adm-key","total":"TRUE","limit":1,"offset":2})", R"({"modems":4})"},
        {"list wins over count and reads no row", R"({"api_key":"adm-key","list":"TRUE","total":"true"})",
         R"({"modems":0,"x_ids":[]})"},
        {"types", R"({"api_key":"adm-key","types":"true"})", R"({"types":["meter","o'brien","wa-old"]})"},
        {"types win over protocols", R"({"api_key":"adm-key","types":"true","protocols":"true"})",
         R"({"types":["meter","o'brien","wa-old"]})"},
        {"count wins over types", R"({"api_key":"adm-key","total":"true","types":"true"})", R"({"modems":4})"},
        {"protocols", R"({"api_key":"adm-key","protocols":"true"})", R"({"protocols":["water","gas"]})"},
        {"limit", R"({"api_key":"adm-key","list":"true","limit":2})", R"({"modems":2,"x_ids":[10,11]})"},
        {"limit and offset", R"({"api_key":"adm-key","list":"true","limit":2,"offset":1})",
         R"({"modems":2,"x_ids":[11,12]})"},
        {"limit as text is refused", R"({"api_key":"adm-key","list":"true","limit":"2"})",
         R"(error: "limit" must be a whole number from -2147483648 to 2147483647)"},
        {"offset without limit is not applied", R"({"api_key":"adm-key","list":"true","limit":0,"offset":2})",
         R"({"modems":4,"x_ids":[10,11,12,13]})"},
        {"ids as numbers and text", R"({"api_key":"adm-key","list":"true","dev_ids":[12,"11",99]})",
         R"({"modems":2,"x_ids":[11,12]})"},
        {"one id in place of the list", R"({"api_key":"adm-key","list":"true","dev_ids":12})",
         R"({"modems":1,"x_ids":[12]})"},
        {"ids neither an array nor an id are refused", R"({"api_key":"adm-key","list":"true","dev_ids":null})",
         R"(error: "dev_ids" must be a whole number from -2147483648 to 4294967295 or an array of them)"},
        {"type with a quote", R"({"api_key":"adm-key","list":"true","type":"o'brien"})",
         R"({"modems":1,"x_ids":[12]})"},
        {"quotes cannot widen the filter", R"({"api_key":"adm-key","list":"true","type":"x' OR '1'='1"})",
         R"({"modems":0,"x_ids":[]})"},
        {"protocol", R"({"api_key":"adm-key","total":"true","protocol":"gas"})", R"({"modems":1})"},
        {"downlink mode", R"({"api_key":"adm-key","list":"true","dl_mode":"DRX"})", R"({"modems":1,"x_ids":[11]})"},
        {"an unknown mode name is refused, not read as NRX", R"({"api_key":"adm-key","list":"true","dl_mode":"drx"})",
         R"(error: "dl_mode" must be NRX, DRX, CRX, TRANSPARENT, OFF or empty)"},
        {"an unknown phy name is refused", R"({"api_key":"adm-key","list":"true","dl_phy":"DL_PSK200"})",
         R"(error: "dl_phy" must be )" + packet_phy_names().join(", ") + ", UNKNOWN or empty"},
        {"user sees its own", R"({"api_key":"user-a","list":"true"})", R"({"modems":2,"x_ids":[10,11]})"},
        {"user counts its own", R"({"api_key":"user-a","total":"true"})", R"({"modems":2})"},
        {"user asks for another's device", R"({"api_key":"user-a","list":"true","dev_ids":[12]})",
         R"({"modems":0,"x_ids":[]})"},
        {"two keys as one text", R"({"api_key":"user-a,user-b","list":"true"})",
         R"({"modems":3,"x_ids":[10,11,12]})"},
        {"unknown key beside a known one", R"({"api_key":["nobody","user-b"],"list":"true"})",
         R"({"modems":1,"x_ids":[12]})"},
        {"unknown key", R"({"api_key":"nobody","list":"true"})", R"(error: no api key(s) in db nobody)"},
        {"handler filters", R"({"api_key":"adm-key","list":"true","find_invalid":null})", R"({"modems":1,"x_ids":[13]})"},
        {"offset filter", R"({"api_key":"adm-key","list":"true","max_offset":20})", R"({"modems":1,"x_ids":[10]})"},
        {"offset filter at 0", R"({"api_key":"adm-key","list":"true","max_offset":0})",
         R"({"modems":2,"x_ids":[10,11]})"},
        {"working station", R"({"api_key":"adm-key","list":"true","work_bs":1})", R"({"modems":1,"x_ids":[10]})"},
        {"no working station", R"({"api_key":"adm-key","list":"true","work_bs":0})", R"({"modems":1,"x_ids":[13]})"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(list(r.data), r.reply) << r.name;

    // The switches react to text such as "true" or "1". A JSON boolean or number leaves them off,
    // so the reply is the full array of device objects, which starts with a bracket and a brace.
    EXPECT_TRUE(list(R"({"api_key":"adm-key","total":true})").startsWith("[{")) << "a boolean switches nothing";
    EXPECT_TRUE(list(R"({"api_key":"adm-key","list":1})").startsWith("[{"));
    EXPECT_TRUE(list(R"({"api_key":""})").startsWith("error: no api key(s) in db")) << "empty key";
    EXPECT_TRUE(list(R"({"list":"true"})").startsWith("error: no api key(s) in db")) << "no key";
}

TEST_F(DeviceRead, OnlyThisInstancesShardIsListed)
{
    // Instance 0 of 2 owns the even ids, 10 and 12. The total is counted in storage before the
    // shard rule is applied, so it still includes 11 and 13.
    start(fixtureDevices(), fixtureStations(), 2, 0);
    EXPECT_EQ(list(R"({"api_key":"adm-key","list":"true"})"), QString(R"({"modems":2,"x_ids":[10,12]})"));
    EXPECT_EQ(list(R"({"api_key":"adm-key","total":"true"})"), QString(R"({"modems":4})")) << "storage counts";
}

TEST_F(DeviceRead, DeviceObjectsWithEstimatesAndKeys)
{
    start(fixtureDevices(), fixtureStations());
    vantri_dev_model late = device(14);  // stored, but the engine does not hold it
    // Stored after start() has built the engine, so the row is in storage while the engine has no
    // such device. The command must still list it.
    storeDevices({late});

    // Without a geolocation field no position is estimated, so device 10 comes back exactly as
    // stored although station 1's position is known.
    EXPECT_EQ(list(R"({"api_key":"user-a"})"), compact(QJsonArray{stored(10), stored(11)}))
        << "objects as stored, keys empty without apikeys";

    const QJsonArray estimated{
        stored(10,
               [](vantri_dev_model& d) {
                   // The estimate is the position of the station with the best SNR, so the
                   // expected coordinates are exactly those given to station 1 in fixtureStations.
                   d.latitude = 55.0;  // station 1 hears it best
                   d.longitude = 37.0;
                   d.geo_prec = 436;
               }),
        stored(11),  // its own south-western position stays
        stored(12),  // heard only by stations without a known position: no estimate
        stored(13),  // heard by no station
        stored(14),  // not in the engine: listed without an estimate
    };
    // The presence of the field asks for estimates, not its value: false works here, as null does
    // for find_invalid and apikeys.
    EXPECT_EQ(list(R"({"api_key":"adm-key","geolocation":false})"), compact(estimated));
}

TEST_F(DeviceRead, KeyListsShowOthersKeysOnlyToAdministrators)
{
    start(fixtureDevices(), fixtureStations());
    auto clients = storage->CreateClientRepository();
    clients->AddOrUpdateClientInfo(QStringLiteral("user-c"), client_model::user, {10, 11}, {});
    // user-c was stored after the engine was built, so the engine has to be given the keys and
    // their devices again before the lists can show the new client.
    engine->update_all_devices_api_keys(clients->GetAllApiKeysAndDevices());

    // The administrator's own key appears in no list, although it sees all four devices; device 13
    // belongs to no client and keeps an empty list.
    const QJsonArray all{
        stored(10, [](vantri_dev_model& d) { d.apikeys = {kUserA, "user-c"}; }),
        stored(11, [](vantri_dev_model& d) { d.apikeys = {kUserA, "user-c"}; }),
        stored(12, [](vantri_dev_model& d) { d.apikeys = {kUserB}; }),
        stored(13),
    };
    EXPECT_EQ(list(R"({"api_key":"adm-key","apikeys":null})"), compact(all));

    const QJsonArray own{
        stored(10, [](vantri_dev_model& d) { d.apikeys = {kUserA}; }),
        stored(11, [](vantri_dev_model& d) { d.apikeys = {kUserA}; }),
    };
    // Both devices also belong to user-c, and the administrator's reply above shows that key; for
    // user-a the lists are cut down to the key it asked with.
    EXPECT_EQ(list(R"({"api_key":"user-a","apikeys":""})"), compact(own)) << "another client's key stays hidden";
}

// Clearing takes two steps: the command marks each device at once, which hides its stations from
// readers, and the engine empties the data later, when its event loop runs. The checks before and
// after settle() cover one step each.
TEST_F(DeviceRead, ClearReachesTheEngineForTheWholePage)
{
    start(fixtureDevices(), fixtureStations());
    // The limit makes the page 10, 11 and 12, and find_invalid then drops all three from the
    // reply. They are cleared all the same, because the clear works on the page and not on what is
    // listed.
    EXPECT_EQ(list(R"({"api_key":"adm-key","list":"true","clear":1,"find_invalid":1,"limit":3})"),
              QString(R"({"modems":0,"x_ids":[]})"))
        << "no invalid device on the first page";
    for (quint32 id : {10u, 11u, 12u})
        EXPECT_TRUE(engineDevice(id)->model().visible_bs_data().isEmpty()) << id << ": readers see no stations at once";
    // Device 13 is the invalid one, so a clear that followed the filter across all rows would have
    // marked it.
    EXPECT_FALSE(engineDevice(13)->model().bs_data_clear_pending) << "off the page";
    const QStringList lines = newLogLines();
    for (const char* id : {"10", "11", "12"})
        EXPECT_EQ(lines.filter(QString("Rabbit api man: clear bs data for %1").arg(id)).size(), 1) << id;

    // Runs the posted clear, after which the entries are really gone and the mark is lowered, so
    // stations heard later become visible again.
    settle();
    for (quint32 id : {10u, 11u, 12u}) {
        EXPECT_TRUE(engineDevice(id)->model().bs_data.isEmpty()) << id;
        EXPECT_FALSE(engineDevice(id)->model().bs_data_clear_pending) << id;
    }
    // One pending save for each of 10, 11 and 12; device 13 was not touched and adds none.
    EXPECT_EQ(engine->pendingDevices(), 3) << "the cleared devices are saved";

    EXPECT_EQ(list(R"({"api_key":"adm-key","list":"true","clear":"1"})"),
              QString(R"(error: "clear" must be a whole number from -2147483648 to 2147483647)"));
    // This request has no limit, so device 13 would be on its page. The mark is set at once, so
    // its absence shows without another settle() that the refusal came before any clearing.
    EXPECT_FALSE(engineDevice(13)->model().bs_data_clear_pending) << "clear given as text clears nothing";
}
