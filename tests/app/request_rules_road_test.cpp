// What a request names is done, or the request is refused, on both roads of the running server:
// an element that cannot be applied refuses the whole request naming it, an item of another
// client is refused "Not authorized" and stays, a delete names what was not stored, a single id
// is a list of that one, and a closed set, a key, a flag or a payload takes exactly what it
// says. Each case checks the answer and the stored row; a write the server would have made
// silently is made visible by a later write that the same device, station or queue carries.
#include "server_with_clients.h"

using namespace stationlink;

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

constexpr quint32 kMine = 206766372;   // user "ua"'s
constexpr quint32 kTheirs = 206766373; // user "ub"'s
constexpr quint32 kSpare = 206766374;  // "ua"'s, deleted by a single id over the broker
constexpr quint32 kSpare2 = 206766375; // "ua"'s, deleted by a single id over HTTP
constexpr quint32 kAbsent = 206766399; // stored nowhere
constexpr int kMyStation = 7303, kTheirStation = 7304, kSpareStation = 7305, kFreeStation = 7306;

QByteArray json(const QJsonValue& v)
{
    return v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                       : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
}

class RequestRules : public ServerWithClients {
protected:
    void start()
    {
        startWith([](SqliteFile& db) {
            storeDevices(db, {kMine, kTheirs, kSpare, kSpare2}, {});
            db.exec("UPDATE radiomodems SET hw_type='meter', dl_mode=2, dl_phy='DL_DBPSK_400_PROT_E', "
                    "ul_phy='UL_DBPSK_400_PROT_D', tx_antenna=1, rx_antenna=1");
            for (int station : {kMyStation, kTheirStation, kSpareStation, kFreeStation})
                db.exec(QStringLiteral("INSERT INTO stations (bs_id, ul_foreign_access, dl_foreign_access) "
                                       "VALUES (%1, 0, 0)")
                            .arg(station));
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0), (2, 'ua', 1), (3, 'ub', 1)");
            db.exec(QStringLiteral("INSERT INTO client_devices (client_id, device_id) VALUES (2, %1), (3, %2), "
                                   "(2, %3), (2, %4)")
                        .arg(kMine)
                        .arg(kTheirs)
                        .arg(kSpare)
                        .arg(kSpare2));
            db.exec(QStringLiteral("INSERT INTO client_stations (client_id, station_id) VALUES (2, %1), (3, %2), "
                                   "(2, %3)")
                        .arg(kMyStation)
                        .arg(kTheirStation)
                        .arg(kSpareStation));
        });
    }

    // The application message of one uplink of `modem`, once stored, as "deletemessage" names it.
    QJsonObject heardFrom(quint32 modem)
    {
        publish(uplink(modem, &kKey, 1, false, plainFor(modem, 1)));
        const QString stored =
            QStringLiteral("SELECT time_detected, type, station_id, iterator FROM messages WHERE modem_id=%1 AND type=3")
                .arg(modem);
        EXPECT_TRUE(pollUntil([&] { return !row(stored).isEmpty(); }, 20000)) << run.mainLog().toStdString();
        const QStringList values = row(stored).split('|');
        if (values.size() != 4)
            return QJsonObject();
        return {{"time_detected", values[0].toLongLong()}, {"modem_id", qint64(modem)}, {"type", values[1].toInt()},
                {"station_id", values[2].toLongLong()}, {"iter", values[3].toInt()}};
    }

    // A command over the broker: "response: " and its data as JSON, or "error: " and its text.
    QString overBroker(const char* command, const QJsonObject& data)
    {
        const QJsonObject r = call({{"msg_type", command}, {"data", data}});
        const QJsonValue d = r.value("data");
        return r.value("msg_type").toString() + ": "
            + (d.isString() ? d.toString() : QString::fromUtf8(json(d.isArray() ? QJsonValue(d.toArray()) : d)));
    }
    // The same over HTTP: the status and the body.
    QString overHttp(const QString& method, const QString& path, const QJsonValue& body = QJsonValue())
    {
        const auto [status, text] = http(method, path, body.isUndefined() || body.isNull() ? QByteArray() : json(body));
        const QJsonDocument answer = QJsonDocument::fromJson(text); // written indented
        const QByteArray compact = answer.isObject() ? json(answer.object())
                                   : answer.isArray() ? json(answer.array())
                                                      : text;
        return QStringLiteral("%1: %2").arg(status).arg(QString::fromUtf8(compact));
    }

    qint64 scalar(const QString& sql) { return SqliteFile(run.path("tarvex.db3")).scalar(sql); }
    QString row(const QString& sql) { return SqliteFile(run.path("tarvex.db3")).rows(sql).join('\n'); }

    // A valid write to `kMine` and to the station `kMyStation`, stored: any write the server
    // took before them is stored by then too.
    void writeMarkers()
    {
        ++marker;
        EXPECT_EQ(overBroker("device_write",
                             {{"api_key", "ua"},
                              {"device_array", QJsonArray{QJsonObject{{"modem_id", qint64(kMine)}, {"dl_strength", marker}}}}}),
                  "response: {\"result\":true}");
        EXPECT_EQ(overBroker("bs_write", {{"api_key", "ua"},
                                          {"bs_array", QJsonArray{QJsonObject{{"bs_id", kMyStation},
                                                                              {"comment", QString::number(marker)}}}}}),
                  "response: {\"result\":true}");
        EXPECT_TRUE(pollUntil(
            [&] {
                return scalar(QStringLiteral("SELECT dl_strength FROM radiomodems WHERE id=%1").arg(kMine)) == marker
                    && scalar(QStringLiteral("SELECT count(*) FROM stations WHERE bs_id=%1 AND comment='%2'")
                                  .arg(kMyStation)
                                  .arg(marker))
                    == 1;
            },
            20000))
            << "the markers are stored";
    }

    // The columns a refused write must leave as they are.
    QString deviceRow(quint32 id)
    {
        return row(QStringLiteral("SELECT hw_type, dl_mode, dl_phy, ul_phy, tx_antenna, rx_antenna, CAST(key AS TEXT) "
                                  "FROM radiomodems WHERE id=%1")
                       .arg(id));
    }
    QString stationRow(int id)
    {
        return row(QStringLiteral("SELECT ul_foreign_access, dl_foreign_access, address FROM stations WHERE bs_id=%1")
                       .arg(id));
    }

    int marker = 0;
};

// A refusal naming an item the caller may not touch: "Not authorized: device 206766373". Where
// the error's text does not cross the threads of a road, the road answers "Not authorized"
// alone; the text is checked where it is thrown too (the command handlers' tests).
bool refusedAsNotAuthorized(const QString& answer, const QString& item)
{
    return answer == "error: Not authorized" || answer == "error: Not authorized: " + item;
}

} // namespace

// Each request used to be answered {"result": true} with nothing done (the element skipped,
// another client's item left in place, the relation dropped); now each is refused, naming what
// could not be done, and nothing of it is applied.
TEST_F(RequestRules, EveryFalseSuccessIsRefusedAndNothingOfItApplied)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const QJsonObject theirs = heardFrom(kTheirs);
    const QString stationBefore = stationRow(kMyStation);
    const QJsonObject written{{"modem_id", qint64(kMine)}, {"hw_type", "changed"}};

    struct Case {
        const char* name;
        const char* command;
        QJsonObject data;
        QString answer; // over the broker
    };
    const Case refused[] = {
        {"an element that is no object", "device_write",
         {{"api_key", "ua"}, {"device_array", QJsonArray{written, 5}}},
         "error: element 1 of \"device_array\" must be an object"},
        {"an element without modem_id", "device_write",
         {{"api_key", "ua"}, {"device_array", QJsonArray{written, QJsonObject{{"hw_type", "changed"}}}}},
         "error: \"modem_id\" in element 1 of \"device_array\" is missing"},
        {"device_array given as an object", "device_write", {{"api_key", "ua"}, {"device_array", written}},
         "error: \"device_array\" must be an array"},
        {"a station element without bs_id", "bs_write",
         {{"api_key", "ua"},
          {"bs_array", QJsonArray{QJsonObject{{"bs_id", kMyStation}, {"address", "changed"}},
                                  QJsonObject{{"address", "changed"}}}}},
         "error: \"bs_id\" in element 1 of \"bs_array\" is missing"},
        {"a client element without api_key", "clients",
         {{"api_key", "adm"}, {"clients_devices", QJsonArray{QJsonObject{{"dev_id", QJsonArray{qint64(kMine)}}}}}},
         "error: \"api_key\" in element 0 of \"clients_devices\" must be a non-empty string"},
        {"a client element that is no object", "clients",
         {{"api_key", "adm"}, {"clients_devices", QJsonArray{"bad"}}},
         "error: element 0 of \"clients_devices\" must be an object"},
        {"a relation naming a device that is not stored", "clients",
         {{"api_key", "adm"},
          {"clients_devices", QJsonArray{QJsonObject{{"api_key", "bad"}, {"dev_id", QJsonArray{qint64(kMine), qint64(kAbsent)}}}}}},
         QStringLiteral("error: no dev in db %1").arg(kAbsent)},
        {"a relation naming a station that is not stored", "clients",
         {{"api_key", "adm"}, {"clients_devices", QJsonArray{QJsonObject{{"api_key", "bad"}, {"bs_id", 9999}}}}},
         "error: no bs in db 9999"},
        {"a read whose filter is an object", "bs", {{"api_key", "adm"}, {"bs_ids", QJsonObject{{"a", 1}}}},
         "error: \"bs_ids\" must be a whole number from -2147483648 to 4294967295 or an array of them"},
        {"a delete whose list is a boolean", "deletedevice", {{"api_key", "ua"}, {"dev_ids", true}},
         "error: \"dev_ids\" must be a whole number from -2147483648 to 4294967295 or an array of them"},
    };
    for (const Case& c : refused)
        EXPECT_EQ(overBroker(c.command, c.data), c.answer) << c.name;

    struct Foreign {
        const char* name;
        const char* command;
        QJsonObject data;
        QString item;
    };
    const Foreign foreign[] = {
        {"another's device written after one's own", "device_write",
         {{"api_key", "ua"},
          {"device_array", QJsonArray{written, QJsonObject{{"modem_id", qint64(kTheirs)}, {"hw_type", "changed"}}}}},
         QStringLiteral("device %1").arg(kTheirs)},
        {"another's station written after one's own", "bs_write",
         {{"api_key", "ua"},
          {"bs_array", QJsonArray{QJsonObject{{"bs_id", kMyStation}, {"address", "changed"}},
                                  QJsonObject{{"bs_id", kTheirStation}, {"address", "changed"}}}}},
         QStringLiteral("station %1").arg(kTheirStation)},
        {"another's device deleted beside one's own", "deletedevice",
         {{"api_key", "ua"}, {"dev_ids", QJsonArray{qint64(kSpare), qint64(kTheirs)}}},
         QStringLiteral("device %1").arg(kTheirs)},
        {"another's station deleted beside one's own", "deletestation",
         {{"api_key", "ua"}, {"bs_ids", QJsonArray{kSpareStation, kTheirStation}}},
         QStringLiteral("station %1").arg(kTheirStation)},
        {"another's message deleted", "deletemessage", QJsonObject{{"api_key", "ua"}},
         QStringLiteral("message of device %1 detected at %2").arg(kTheirs).arg(theirs.value("time_detected").toInt())},
    };
    for (Foreign f : foreign) {
        if (QLatin1String(f.command) == QLatin1String("deletemessage"))
            for (auto it = theirs.begin(); it != theirs.end(); ++it)
                f.data.insert(it.key(), it.value());
        const QString answer = overBroker(f.command, f.data);
        EXPECT_TRUE(refusedAsNotAuthorized(answer, f.item)) << f.name << ": " << answer.toStdString();
    }

    // The same over HTTP: the body array of a write, a list in the query.
    struct OverHttp {
        const char* name;
        QString method;
        QString path;
        QJsonValue body;
        QString answer; // a prefix: the status of a refusal that is no field's is another's to choose
    };
    const OverHttp roads[] = {
        {"an element that is no object", "POST", "/api/device?api_key=ua", QJsonArray{written, 5},
         "400: element 1 of \"device_array\" must be an object"},
        {"an element without modem_id", "POST", "/api/device?api_key=ua", QJsonArray{QJsonObject{{"hw_type", "x"}}},
         "400: \"modem_id\" in element 0 of \"device_array\" is missing"},
        {"a station element without bs_id", "POST", "/api/bs?api_key=ua", QJsonArray{QJsonObject{{"address", "x"}}},
         "400: \"bs_id\" in element 0 of \"bs_array\" is missing"},
        {"a client element without api_key", "POST", "/api/clients?api_key=adm",
         QJsonArray{QJsonObject{{"role", "admin"}}}, "400: \"api_key\" in element 0 of \"clients_devices\" must be a non-empty string"},
    };
    for (const OverHttp& r : roads)
        EXPECT_EQ(overHttp(r.method, r.path, r.body), r.answer) << r.name;
    const QString foreignOverHttp[] = {
        overHttp("POST", "/api/device?api_key=ua",
                 QJsonArray{written, QJsonObject{{"modem_id", qint64(kTheirs)}, {"hw_type", "x"}}}),
        overHttp("GET", QStringLiteral("/api/deletedevice?api_key=ua&dev_ids=%1,%2").arg(kSpare).arg(kTheirs)),
        overHttp("GET", QStringLiteral("/api/deletestation?api_key=ua&bs_ids=%1,%2").arg(kSpareStation).arg(kTheirStation)),
        overHttp("POST", QStringLiteral("/api/clients?api_key=adm"),
                 QJsonArray{QJsonObject{{"api_key", "bad"}, {"dev_id", QJsonArray{qint64(kAbsent)}}}}),
    };
    for (const QString& answer : foreignOverHttp)
        EXPECT_FALSE(answer.startsWith("200")) << answer.toStdString();

    writeMarkers();
    EXPECT_EQ(deviceRow(kMine).section('|', 0, 0), "meter") << "no element of a refused write took effect";
    EXPECT_EQ(deviceRow(kTheirs).section('|', 0, 0), "meter") << "nor did another's device change";
    EXPECT_EQ(stationRow(kMyStation), stationBefore);
    EXPECT_EQ(stationRow(kTheirStation), stationBefore);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM radiomodems WHERE id IN (%1, %2)").arg(kSpare).arg(kTheirs)), 2)
        << "nothing was deleted";
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM stations WHERE bs_id IN (%1, %2)")
                         .arg(kSpareStation)
                         .arg(kTheirStation)),
              2);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM messages WHERE modem_id=%1 AND type=3").arg(kTheirs)), 1);

    // A valid "clients" request after the refused ones is stored; none of theirs is.
    EXPECT_EQ(overBroker("clients", {{"api_key", "adm"},
                                     {"clients_devices", QJsonArray{QJsonObject{{"api_key", "uc"},
                                                                                {"dev_id", qint64(kMine)}}}}}),
              "response: {\"result\":true}");
    EXPECT_TRUE(pollUntil([&] { return scalar("SELECT count(*) FROM clients WHERE apikey='uc'") == 1; }, 30000));
    EXPECT_EQ(scalar("SELECT count(*) FROM clients WHERE apikey IN ('bad', '')"), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM client_devices JOIN clients ON client_id=id WHERE "
                                    "apikey='uc' AND device_id=%1")
                         .arg(kMine)),
              1)
        << "a single id is a list of that one";
}

// A delete of what is not stored succeeds and names it; one id, as a number or a text, is a
// list of that one in a delete and in a read alike (it used to be read as no list: the delete
// answered success and kept the device, the read answered every station).
TEST_F(RequestRules, ADeleteNamesWhatWasNotStoredAndOneIdIsAList)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const QJsonObject mine = heardFrom(kMine);
    QJsonObject absent = mine;
    absent.insert("iter", mine.value("iter").toInt() + 1);
    const auto asked = [](QJsonObject message) {
        message.insert("api_key", "ua");
        return message;
    };
    struct Case {
        const char* name;
        const char* command;
        QJsonObject data;
        QString answer;
    };
    const Case cases[] = {
        {"devices not stored, one twice", "deletedevice",
         {{"api_key", "adm"}, {"dev_ids", QJsonArray{qint64(kAbsent), qint64(kAbsent - 1), qint64(kAbsent)}}},
         QStringLiteral("response: {\"not_stored\":[%1,%2],\"result\":true}").arg(kAbsent - 1).arg(kAbsent)},
        {"a station not stored, by a single id", "deletestation", {{"api_key", "ua"}, {"bs_ids", 9999}},
         "response: {\"not_stored\":[9999],\"result\":true}"},
        {"a message not stored", "deletemessage", asked(absent),
         "response: {\"not_stored\":[" + QString::fromUtf8(json(absent)) + "],\"result\":true}"},
        {"one's own message", "deletemessage", asked(mine), "response: {\"result\":true}"},
        {"one's own device by a single id", "deletedevice", {{"api_key", "ua"}, {"dev_ids", qint64(kSpare)}},
         "response: {\"result\":true}"},
        {"one's own station by the text of its id", "deletestation",
         {{"api_key", "ua"}, {"bs_ids", QString::number(kSpareStation)}}, "response: {\"result\":true}"},
        {"a read by a single station id", "bs", {{"api_key", "adm"}, {"bs_ids", kFreeStation}, {"list", "TRUE"}},
         QStringLiteral("response: {\"stations\":1,\"x_ids\":[%1]}").arg(kFreeStation)},
        {"a read by the text of a station id", "bs",
         {{"api_key", "adm"}, {"bs_ids", QString::number(kTheirStation)}, {"list", "TRUE"}},
         QStringLiteral("response: {\"stations\":1,\"x_ids\":[%1]}").arg(kTheirStation)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(overBroker(c.command, c.data), c.answer) << c.name;
    EXPECT_EQ(overHttp("GET", QStringLiteral("/api/deletedevice?api_key=ua&dev_ids=%1").arg(kSpare2)),
              "200: {\"result\":true}");
    EXPECT_EQ(overHttp("GET", QStringLiteral("/api/deletestation?api_key=adm&bs_ids=%1,9999").arg(kFreeStation)),
              "200: {\"not_stored\":[9999],\"result\":true}");
    EXPECT_EQ(overHttp("GET", QStringLiteral("/api/bs?api_key=adm&list=TRUE&bs_ids=%1").arg(kMyStation)),
              QStringLiteral("200: {\"stations\":1,\"x_ids\":[%1]}").arg(kMyStation));

    EXPECT_TRUE(pollUntil(
        [&] {
            return scalar(QStringLiteral("SELECT count(*) FROM radiomodems WHERE id IN (%1, %2)").arg(kSpare).arg(kSpare2))
                       == 0
                && scalar(QStringLiteral("SELECT count(*) FROM stations WHERE bs_id IN (%1, %2)")
                              .arg(kSpareStation)
                              .arg(kFreeStation))
                       == 0;
        },
        20000))
        << "the devices and stations named by one id are deleted";
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM messages WHERE modem_id=%1 AND type=3").arg(kMine)), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM radiomodems WHERE id IN (%1, %2)").arg(kMine).arg(kTheirs)), 2);

    // Sent again, a delete succeeds and names what the first one took.
    EXPECT_EQ(overBroker("deletedevice", {{"api_key", "ua"}, {"dev_ids", qint64(kSpare)}}),
              QStringLiteral("response: {\"not_stored\":[%1],\"result\":true}").arg(kSpare));
}

// A value outside a closed set, a key that is no key, a flag other than 0 or 1 and a payload
// that is no whole bytes used to be taken and stored as something else (a mode as NRX, a phy
// as DL_PSK_200, an antenna as PCB, an empty key, a flag as 1, "01GG02" as 0102, "zz" as an
// empty downlink); now each is refused naming the field and what it takes, on both roads, and
// the row stays as it was.
TEST_F(RequestRules, NothingIsStoredAsOtherThanSent)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const QString deviceBefore = deviceRow(kMine), stationBefore = stationRow(kMyStation);
    const QString modes = "NRX, DRX, CRX, TRANSPARENT, OFF or INVALID";
    const QString phys =
        "DL_PSK_200, DL_PSK_500, DL_PSK_5000, DL_PSK_FASTDL, DL_DBPSK_50_PROT_D, DL_DBPSK_400_PROT_D, "
        "DL_DBPSK_3200_PROT_D, DL_DBPSK_25600_PROT_D, DL_DBPSK_50_PROT_E, DL_DBPSK_400_PROT_E, DL_DBPSK_3200_PROT_E, "
        "DL_DBPSK_25600_PROT_E, UL_DBPSK_50_PROT_C, UL_DBPSK_50_PROT_D, UL_PSK_200, UL_DBPSK_400_PROT_C, "
        "UL_DBPSK_400_PROT_D, UL_PSK_500, UL_DBPSK_3200_PROT_D, UL_PSK_5000, UL_DBPSK_25600_PROT_D, UL_PSK_FASTDL, "
        "UL_DBPSK_50_PROT_E, UL_DBPSK_400_PROT_E, UL_DBPSK_3200_PROT_E, UL_DBPSK_25600_PROT_E or UNKNOWN";
    struct Case {
        const char* key;
        QJsonValue value;
        QString fault; // after the field's name
    };
    const Case devices[] = {
        {"dl_mode", "drx", "must be " + modes},
        {"dl_mode", "BOGUS", "must be " + modes},
        {"dl_mode", "", "must be " + modes},
        {"dl_mode", QJsonValue::Null, "must be a text"},
        {"dl_phy", "bogus", "must be " + phys},
        {"ul_phy", "UL_CARRIER", "must be " + phys},
        {"tx_antenna", "sma", "must be PCB or SMA"},
        {"rx_antenna", "XYZ", "must be PCB or SMA"},
        {"key", "zz-not-hex-zz", "must be 64 hexadecimal digits, or empty to clear the key"},
        {"key", QString(63, 'A'), "must be 64 hexadecimal digits, or empty to clear the key"},
    };
    for (const Case& c : devices) {
        const QJsonArray written{QJsonObject{{"modem_id", qint64(kMine)}, {QLatin1String(c.key), c.value}}};
        const QString fault = QStringLiteral("\"%1\" in element 0 of \"device_array\" %2").arg(c.key, c.fault);
        EXPECT_EQ(overBroker("device_write", {{"api_key", "ua"}, {"device_array", written}}), "error: " + fault)
            << c.key;
        EXPECT_EQ(overHttp("POST", "/api/device?api_key=ua", written), "400: " + fault) << c.key;
    }
    const Case stations[] = {
        {"ul_foreigh_access", 5, "must be a whole number from 0 to 1"},
        {"dl_foreigh_access", -1, "must be a whole number from 0 to 1"},
    };
    for (const Case& c : stations) {
        const QJsonArray written{QJsonObject{{"bs_id", kMyStation}, {QLatin1String(c.key), c.value}, {"address", "x"}}};
        const QString fault = QStringLiteral("\"%1\" in element 0 of \"bs_array\" %2").arg(c.key, c.fault);
        EXPECT_EQ(overBroker("bs_write", {{"api_key", "ua"}, {"bs_array", written}}), "error: " + fault) << c.key;
        EXPECT_EQ(overHttp("POST", "/api/bs?api_key=ua", written), "400: " + fault) << c.key;
    }
    struct Downlink {
        const char* command;
        const char* payload;
        QString fault;
    };
    const Downlink downlinks[] = {
        {"send_dl", "01GG02", "\"payload\" holds a character that is no hexadecimal digit"},
        {"send_dl", "012", "\"payload\" holds half a byte"},
        {"dl", "zz", "\"payload\" holds a character that is no hexadecimal digit"},
        {"dl", "01[TIME", "\"payload\" holds a placeholder without its closing bracket"},
    };
    for (const Downlink& d : downlinks) {
        const QJsonObject request{{"api_key", "adm"}, {"modem_id", qint64(kMine)}, {"payload", d.payload}};
        EXPECT_EQ(overBroker(d.command, request), "error: " + d.fault) << d.command << " " << d.payload;
        EXPECT_EQ(overHttp("POST", QStringLiteral("/api/%1").arg(d.command), request), "400: " + d.fault)
            << d.command << " " << d.payload;
    }

    writeMarkers();
    EXPECT_EQ(deviceRow(kMine), deviceBefore) << "no refused write reached the stored device";
    EXPECT_EQ(stationRow(kMyStation), stationBefore);
    const QJsonObject queued{{"api_key", "adm"}, {"modem_id", qint64(kMine)}, {"payload", "0102"}};
    EXPECT_TRUE(overBroker("send_dl", queued).startsWith("response: {\"tag_id\":"));
    EXPECT_TRUE(pollUntil([&] { return scalar("SELECT count(*) FROM downlinks") > 0; }, 20000));
    EXPECT_EQ(row("SELECT hex(payload) FROM downlinks"), "0102") << "only the whole bytes were queued";

    // A record written back as a read shows it keeps working: every name a read shows is taken,
    // and the row stays as it was.
    const QJsonObject read = call({{"msg_type", "device"}, {"data", QJsonObject{{"api_key", "ua"},
                                                                                {"dev_ids", qint64(kMine)}}}});
    const QJsonObject shown = read.value("data").toArray().first().toObject();
    ASSERT_EQ(shown.value("dl_mode").toString(), "CRX") << QJsonDocument(read).toJson().toStdString();
    const QString before = deviceRow(kMine);
    EXPECT_TRUE(overBroker("device_write", {{"api_key", "ua"}, {"device_array", QJsonArray{shown}}})
                    .startsWith("response: {\"kept\":["));
    writeMarkers();
    EXPECT_EQ(deviceRow(kMine), before);
}
