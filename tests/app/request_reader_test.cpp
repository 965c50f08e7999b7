// One reader for every request, in the running server. An HTTP query is decoded as clients
// encode it (%XX and "+" as an HTML form's, a value holding "=" taken whole) and a name given
// twice is refused naming it, as a key given twice over the broker is; JSON in a query value is
// read as a broker request's. A POST body that is no JSON, or not of the form its route takes,
// is answered 400 naming the fault, and nothing of it is stored. A broker request whose text is
// not UTF-8 is answered with where, as long as its sender can be read.
#include "server_with_clients.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>

using namespace stationlink;

namespace {

constexpr quint32 kDevice = 206766372;
constexpr int kStationA = 7301, kStationB = 7302, kWritten = 7328;

struct HttpReply {
    int status = 0;
    QByteArray body;
};

class RequestReader : public ServerWithClients {
protected:
    void start()
    {
        startWith([](SqliteFile& db) {
            storeDevices(db, {kDevice}, {});
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0)");
            db.exec(QStringLiteral("INSERT INTO clients (id, apikey, role) VALUES (2, 'ans/Key+\u00e4==', 0)"));
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (3, 'two words', 0)");
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (4, 'k==', 0)");
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (5, 'adm%zz', 0)");
            for (int station : {kStationA, kStationB, kWritten})
                db.exec(QStringLiteral("INSERT INTO stations (bs_id) VALUES (%1)").arg(station));
        });
    }

    // One request with its target and body as they go on the wire (curl would encode or glob
    // some of them), read until its reply is whole.
    HttpReply rawHttp(const QByteArray& method, const QByteArray& target, const QByteArray& body = {})
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, httpPort);
        EXPECT_TRUE(socket.waitForConnected(10000));
        QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (method == "POST")
            request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        socket.write(request + "\r\n" + body);
        QByteArray received;
        QElapsedTimer t;
        t.start();
        int headEnd = -1;
        qint64 length = -1;
        while (t.elapsed() < 60000) {
            if (headEnd < 0 && (headEnd = received.indexOf("\r\n\r\n")) >= 0) {
                const int at = received.toLower().indexOf("content-length:");
                length = at >= 0 && at < headEnd ? received.mid(at + 15, received.indexOf("\r\n", at) - at - 15).trimmed().toLongLong() : -1;
            }
            if (headEnd >= 0 && length >= 0 && received.size() >= headEnd + 4 + length)
                break;
            if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
                break;
            socket.waitForReadyRead(200);
            received += socket.readAll();
        }
        EXPECT_GE(headEnd, 0) << received.toStdString();
        return {received.mid(9, 3).toInt(), headEnd < 0 ? QByteArray() : received.mid(headEnd + 4, int(length))};
    }

    // A request over the broker as its bytes stand: "data" is written into it as given.
    std::optional<QJsonObject> brokerRaw(const QByteArray& msgType, const QByteArray& data, const QString& cmdId)
    {
        broker->publish(apiExchange, requestKey,
                        "{\"msg_type\":\"" + msgType + "\",\"sender\":\"" + replyKey.toUtf8() + "\",\"cmd_id\":\"" +
                            cmdId.toUtf8() + "\",\"data\":" + data + "}");
        return reply(cmdId, 30000);
    }

    int refusedLines(const QString& fault) { return run.mainLog().count("request refused: " + fault); }
};

} // namespace

// A query over HTTP is the request its decoded names and values make over the broker: the
// same answer, refusals with the same text (over HTTP 400). Before, a repeated name kept its
// last value, a value holding "=" was dropped, and "%2F %2B %3D" stayed as sent while "%C3%A4"
// was decoded, so that keys holding them could not be used.
TEST_F(RequestReader, AQueryReadsAsTheSameRequestOverTheBroker)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* name;
        QByteArray query;      // GET /api/bs?...
        QByteArray brokerData; // the same request's "data" over the broker
        int status;            // over HTTP
    };
    const QByteArray ä = "\xc3\xa4";
    const Case cases[] = {
        {"a name given twice", "api_key=adm&list=TRUE&bs_ids=7301&bs_ids=7302",
         R"({"api_key":"adm","list":"TRUE","bs_ids":["7301"],"bs_ids":["7302"]})", 400},
        {"a name given twice, once escaped", "api_key=adm&list=TRUE&bs_ids=7301&bs%5fids=7302",
         R"({"api_key":"adm","list":"TRUE","bs_ids":["7301"],"bs_ids":["7302"]})", 400},
        {"a key holding / + = percent-encoded", "api_key=ans%2FKey%2B%C3%A4%3D%3D&list=TRUE&bs_ids=7301",
         R"({"api_key":"ans/Key+)" + ä + R"(==","list":"TRUE","bs_ids":["7301"]})", 200},
        {"the same key sent raw: its + is a space", "api_key=ans/Key+" + ä + "==&list=TRUE&bs_ids=7301",
         R"({"api_key":"ans/Key )" + ä + R"(==","list":"TRUE","bs_ids":["7301"]})", 401},
        {"+ as a space", "api_key=two+words&list=TRUE&bs_ids=7302",
         R"({"api_key":"two words","list":"TRUE","bs_ids":["7302"]})", 200},
        {"a value holding =", "api_key=k==&list=TRUE&bs_ids=7301,7302",
         R"({"api_key":"k==","list":"TRUE","bs_ids":["7301","7302"]})", 200},
        {"a % that starts no escape stays a %", "api_key=adm%zz&list=TRUE&bs_ids=7301",
         R"({"api_key":"adm%zz","list":"TRUE","bs_ids":["7301"]})", 200},
        {"an escape that is no UTF-8", "api_key=adm%FF&list=TRUE&bs_ids=7301",
         "{\"api_key\":\"adm\xff\",\"list\":\"TRUE\",\"bs_ids\":[\"7301\"]}", 400},
        {"JSON in a query value with a repeated key",
         "api_key=adm&list=TRUE&bs_ids=7301&x=%7B%22a%22%3A1%2C%22a%22%3A2%7D",
         R"({"api_key":"adm","list":"TRUE","bs_ids":["7301"],"x":{"a":1,"a":2}})", 400},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply overHttp = rawHttp("GET", "/api/bs?" + c.query);
        const std::optional<QJsonObject> overBroker = brokerRaw("bs", c.brokerData, QStringLiteral("q-%1").arg(++n));
        ASSERT_TRUE(overBroker) << "the broker answers";
        EXPECT_EQ(overHttp.status, c.status) << overHttp.body.toStdString();
        if (c.status == 200) {
            EXPECT_EQ(overBroker->value("msg_type").toString(), "response");
            EXPECT_EQ(QJsonDocument::fromJson(overHttp.body).object(), overBroker->value("data").toObject())
                << overHttp.body.toStdString();
        } else {
            EXPECT_EQ(overBroker->value("msg_type").toString(), "error");
            EXPECT_EQ(overHttp.body.toStdString(), overBroker->value("data").toString().toStdString());
        }
    }
    // The refusals' own words, and a Warning line for each road.
    for (const QString& fault : {QStringLiteral("\"bs_ids\" is given more than once"),
                                 QStringLiteral("\"api_key\" is not valid UTF-8"),
                                 QStringLiteral("\"a\" in \"x\" is given more than once")})
        EXPECT_TRUE(pollUntil([&] { return refusedLines(fault) >= 2; }, 10000)) << fault.toStdString();
    const HttpReply listed = rawHttp("GET", "/api/bs?api_key=k==&list=TRUE&bs_ids=7301,7302");
    EXPECT_EQ(QJsonDocument::fromJson(listed.body).object().value("x_ids").toArray(), (QJsonArray{kStationA, kStationB}))
        << "the key and every id read: " << listed.body.toStdString();
}

// A POST body that is no JSON, or not of the form its route takes, is answered 400 naming the
// fault, with a Warning line, and nothing of it is done. Before, each was read as no body and
// answered 200 {"result": true}.
TEST_F(RequestReader, ABodyThatIsNoJsonOfItsRoutesFormIsRefusedAndNothingStored)
{
    ASSERT_NO_FATAL_FAILURE(start());
    SqliteFile db(run.path("tarvex.db3"));
    const auto stored = [&db] {
        return QStringLiteral("%1 devices, %2 typed, %3 clients, %4 relations, station comment %5")
            .arg(db.scalar(QStringLiteral("SELECT count(*) FROM radiomodems WHERE id=%1").arg(kDevice)))
            .arg(db.scalar("SELECT count(*) FROM radiomodems WHERE hw_type <> ''"))
            .arg(db.scalar("SELECT count(*) FROM clients"))
            .arg(db.scalar("SELECT count(*) FROM client_devices"))
            .arg(db.scalar(QStringLiteral("SELECT count(*) FROM stations WHERE bs_id=%1 AND comment <> ''").arg(kWritten)));
    };
    const QString before = stored();
    const QByteArray device = QByteArray::number(kDevice);
    struct Case {
        const char* name;
        QByteArray target;
        QByteArray body;
        QString fault;
    };
    const Case cases[] = {
        {"a station write cut short", "/api/bs?api_key=adm", R"([{"bs_id":7328,"comment":"x"})",
         "Request body is no JSON: unterminated array at byte 29"},
        {"a word", "/api/bs?api_key=adm", "hello", "Request body is no JSON: illegal value at byte 1"},
        {"a delete cut short", "/api/deletedevice?api_key=adm", R"({"dev_ids":[)" + device + "]",
         "Request body is no JSON: unterminated object at byte 22"},
        {"the broker's object form of a device write", "/api/device?api_key=adm",
         R"({"device_array":[{"modem_id":)" + device + R"(,"hw_type":"meter"}]})",
         "Request body must be a JSON array: the records of \"device_array\""},
        {"the broker's object form of a client write", "/api/clients?api_key=adm",
         R"({"clients_devices":[{"api_key":"new","dev_id":)" + device + "}]}",
         "Request body must be a JSON array: the records of \"clients_devices\""},
        {"an array for a route that takes an object", "/api/deletedevice?api_key=adm", "[" + device + "]",
         "Request body must be a JSON object"},
        {"a write without its records", "/api/bs?api_key=adm", "",
         "Request body is empty; it must be a JSON array: the records of \"bs_array\""},
        {"a comment that is no UTF-8", "/api/bs?api_key=adm", "[{\"bs_id\":7328,\"comment\":\"caf\xe9\"}]",
         "\"comment\" in element 0 of \"bs_array\" is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply r = rawHttp("POST", c.target, c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body.toStdString(), c.fault.toStdString());
        EXPECT_TRUE(pollUntil([&] { return refusedLines(c.fault) >= 1; }, 10000)) << "a Warning line";
    }
    EXPECT_EQ(stored().toStdString(), before.toStdString());

    // Without a body, a route that takes an object reads its query alone, as a GET does.
    const HttpReply deleted = rawHttp("POST", "/api/deletedevice?api_key=adm&dev_ids=" + device);
    EXPECT_EQ(deleted.status, 200) << deleted.body.toStdString();
    EXPECT_TRUE(pollUntil([&] { return db.scalar(QStringLiteral("SELECT count(*) FROM radiomodems WHERE id=%1").arg(kDevice)) == 0; },
                          20000));
}

// A broker request whose text is not UTF-8 is answered, naming where, when its sender is a
// text; one whose sender is not leaves a Warning. Before, each was dropped with a Warning.
TEST_F(RequestReader, ABrokerRequestThatIsNotUtf8IsAnsweredWhereItsSenderCanBeRead)
{
    ASSERT_NO_FATAL_FAILURE(start());
    SqliteFile db(run.path("tarvex.db3"));
    struct Case {
        const char* name;
        QByteArray msgType;
        QByteArray data;
        QString fault;
    };
    const Case cases[] = {
        {"in a record's value", "bs_write", "{\"api_key\":\"adm\",\"bs_array\":[{\"bs_id\":7328,\"comment\":\"caf\xe9\"}]}",
         "\"comment\" in element 0 of \"bs_array\" is not valid UTF-8"},
        {"in a key", "bs_write", "{\"api_key\":\"adm\",\"bs_array\":[{\"bs_id\":7328,\"co\xffment\":\"x\"}]}",
         QStringLiteral("\"co\ufffdment\" in element 0 of \"bs_array\" is a key that is not valid UTF-8")},
        {"a surrogate written in UTF-8", "bs", "{\"api_key\":\"adm\xed\xa0\x80\"}", "\"api_key\" is not valid UTF-8"},
        {"in the command's name", "b\xc0\xafs", "{\"api_key\":\"adm\"}", "\"msg_type\" is not valid UTF-8"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QJsonObject> r = brokerRaw(c.msgType, c.data, QStringLiteral("u-%1").arg(++n));
        ASSERT_TRUE(r) << "answered";
        EXPECT_EQ(r->value("msg_type").toString(), "error");
        EXPECT_EQ(r->value("data").toString().toStdString(), c.fault.toStdString());
    }
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT count(*) FROM stations WHERE bs_id=%1 AND comment <> ''").arg(kWritten)), 0);

    // A sender that is not UTF-8 cannot be answered: a Warning, and the next request is answered.
    broker->publish(apiExchange, requestKey,
                    "{\"msg_type\":\"bs\",\"sender\":\"" + replyKey.toUtf8() + "\xff\",\"cmd_id\":\"lost\",\"data\":{}}");
    EXPECT_TRUE(pollUntil([&] { return run.mainLog().contains("request dropped unanswered, its sender is no text"); }, 10000))
        << run.mainLog().right(2000).toStdString();
    EXPECT_EQ(call({{"msg_type", "stats"}}).value("msg_type").toString(), "response");
    EXPECT_FALSE(reply("lost", 1000));
}
