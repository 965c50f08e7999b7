// The records a command names are the engine's as they are the file's, in the running server:
// a device or station another program stored while the server runs is taken up by the engine
// when a write or a downlink names it (the change reaches the file, the downlink is queued); and
// a write one client pipelines after a delete of its record finds it gone, on the answer and in
// the file. These used to be answered success with nothing done, or brought the deleted row back.
#include "server_with_clients.h"

using namespace stationlink;

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Devices another program stores while the server runs, one for each road that takes one up.
constexpr quint32 kWrittenOverBroker = 0x00B00001;
constexpr quint32 kWrittenOverHttp = 0x00B00002;
constexpr quint32 kSentTo = 0x00B00003;
constexpr quint32 kDlTo = 0x00B00004;
constexpr quint32 kLateStation = 7400;

constexpr quint32 kDeleted = kKeyedModem;
constexpr quint32 kDeletedStation = 79;

class NamedRecords : public ServerWithClients {
protected:
    void start(const std::function<void(SqliteFile&)>& more = {})
    {
        startWith([&](SqliteFile& db) {
            storeDevices(db, {kDeleted}, {});
            db.exec(QStringLiteral("INSERT INTO stations (bs_id, comment) VALUES (%1, 'ORIGINAL')").arg(kDeletedStation));
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0)");
            if (more)
                more(db);
        });
    }
    QString rowsOf(const QString& query) { return SqliteFile(run.path("tarvex.db3")).rows(query).join(','); }
    // The answer's text: its "data" as compact JSON, or the error.
    static QString said(const QJsonObject& reply)
    {
        const QJsonValue data = reply.value("data");
        if (reply.value("msg_type").toString() == "error")
            return QStringLiteral("error: ") + data.toString();
        return QString::fromUtf8(QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact));
    }
    static QJsonObject downlinkTo(quint32 modem, const QString& tag, quint32 station = 0)
    {
        QJsonObject data{{"api_key", "adm"}, {"modem_id", qint64(modem)}, {"payload", "0102"}, {"status_id", tag}};
        if (station != 0)
            data.insert("station_id", qint64(station));
        return data;
    }
};

} // namespace

TEST_F(NamedRecords, ARecordAnotherProgramStoredIsTakenUpWhenACommandNamesIt)
{
    ASSERT_NO_FATAL_FAILURE(start());
    {
        SqliteFile db(run.path("tarvex.db3"));
        storeDevices(db, {kWrittenOverBroker, kWrittenOverHttp, kSentTo, kDlTo}, {});
        db.exec("UPDATE radiomodems SET dl_mode=1"); // DRX, never heard: a downlink stays queued
        db.exec(QStringLiteral("INSERT INTO stations (bs_id, comment) VALUES (%1, 'LATE')").arg(kLateStation));
    }
    const auto device = [](quint32 id) { return QStringLiteral("SELECT hw_type FROM radiomodems WHERE id=%1").arg(id); };
    const auto downlink = [](const char* tag) {
        return QStringLiteral("SELECT modem_id, status FROM downlinks WHERE tag_id='%1'").arg(QLatin1String(tag));
    };
    struct Row {
        const char* what;
        std::function<QString()> ask;
        QString answer;
        QString file; // a query and its rows after the answer
        QString expected;
    } rows[] = {
        {"device_write over the broker",
         [&] {
             return said(call({{"msg_type", "device_write"},
                               {"data", QJsonObject{{"api_key", "adm"},
                                                    {"device_array", QJsonArray{QJsonObject{
                                                                         {"modem_id", qint64(kWrittenOverBroker)},
                                                                         {"hw_type", "BROKER"}}}}}}}));
         },
         R"({"result":true})", device(kWrittenOverBroker), "BROKER"},
        {"device_write over HTTP",
         [&] {
             const auto [status, body] =
                 http("POST", "/api/device?api_key=adm",
                      QStringLiteral(R"([{"modem_id":%1,"hw_type":"HTTP"}])").arg(kWrittenOverHttp).toUtf8());
             return QStringLiteral("%1 %2").arg(status).arg(
                 QString::fromUtf8(QJsonDocument::fromJson(body).toJson(QJsonDocument::Compact)));
         },
         R"(200 {"result":true})", device(kWrittenOverHttp), "HTTP"},
        {"send_dl", [&] { return said(call({{"msg_type", "send_dl"}, {"data", downlinkTo(kSentTo, "sent")}})); },
         R"({"tag_id":"sent"})", downlink("sent"), QStringLiteral("%1|1").arg(kSentTo)},
        {"dl", [&] { return said(call({{"msg_type", "dl"}, {"data", downlinkTo(kDlTo, "dl")}})); }, R"({"db_id":"dl"})",
         downlink("dl"), QStringLiteral("%1|1").arg(kDlTo)},
        {"send_dl through a station stored since",
         [&] {
             return said(call({{"msg_type", "send_dl"}, {"data", downlinkTo(kSentTo, "through", kLateStation)}}));
         },
         R"({"tag_id":"through"})", QStringLiteral("SELECT station_id FROM downlinks WHERE tag_id='through'"),
         QString::number(kLateStation)},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.ask(), r.answer) << r.what;
        EXPECT_EQ(rowsOf(r.file), r.expected) << r.what;
    }
    // The engine holds each device now: it answers for its protocol state.
    for (quint32 modem : {kWrittenOverBroker, kWrittenOverHttp, kSentTo, kDlTo}) {
        const QJsonObject prot = call({{"msg_type", "prot"}, {"data", QJsonObject{{"api_key", "adm"}, {"dev_id", qint64(modem)}}}});
        EXPECT_EQ(prot.value("msg_type").toString(), "response") << modem;
        EXPECT_FALSE(prot.value("data").toObject().isEmpty()) << modem;
    }
}

// A storage that takes its time over a deletion: the next write's own read of the record still
// finds it stored, as when one client pipelines the two.
void slowDeletions(SqliteFile& db)
{
    db.exec("CREATE TABLE slow_rows (n INTEGER)");
    db.exec("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2500) "
            "INSERT INTO slow_rows SELECT n FROM c");
    for (const char* table : {"radiomodems", "stations"})
        db.exec(QStringLiteral("CREATE TRIGGER slow_delete_%1 AFTER DELETE ON %1 BEGIN "
                               "SELECT count(*) FROM slow_rows a, slow_rows b; END")
                    .arg(QLatin1String(table)));
}

TEST_F(NamedRecords, AWriteOneClientPipelinesAfterADeleteOfItsRecordFindsItGone)
{
    ASSERT_NO_FATAL_FAILURE(start(slowDeletions));
    struct Row {
        const char* what;
        QJsonObject deletion;
        QJsonObject write;
        QString refusal;
        QString file; // the count of the record's rows
    } rows[] = {
        {"device",
         {{"msg_type", "deletedevice"}, {"data", QJsonObject{{"api_key", "adm"}, {"dev_ids", QJsonArray{qint64(kDeleted)}}}}},
         {{"msg_type", "device_write"},
          {"data", QJsonObject{{"api_key", "adm"},
                               {"device_array", QJsonArray{QJsonObject{{"modem_id", qint64(kDeleted)}, {"hw_type", "BACK"}}}}}}},
         QStringLiteral("error: no dev in db %1").arg(kDeleted),
         QStringLiteral("SELECT count(*) FROM radiomodems WHERE id=%1").arg(kDeleted)},
        {"station",
         {{"msg_type", "deletestation"},
          {"data", QJsonObject{{"api_key", "adm"}, {"bs_ids", QJsonArray{qint64(kDeletedStation)}}}}},
         {{"msg_type", "bs_write"},
          {"data", QJsonObject{{"api_key", "adm"},
                               {"bs_array", QJsonArray{QJsonObject{{"bs_id", qint64(kDeletedStation)}, {"comment", "BACK"}}}}}}},
         QStringLiteral("error: no bs in db %1").arg(kDeletedStation),
         QStringLiteral("SELECT count(*) FROM stations WHERE bs_id=%1").arg(kDeletedStation)},
    };
    for (const Row& r : rows) {
        send(r.deletion, QStringLiteral("delete-%1").arg(QLatin1String(r.what)));
        send(r.write, QStringLiteral("write-%1").arg(QLatin1String(r.what)));
        const std::optional<QJsonObject> deleted = reply(QStringLiteral("delete-%1").arg(QLatin1String(r.what)), 60000);
        const std::optional<QJsonObject> written = reply(QStringLiteral("write-%1").arg(QLatin1String(r.what)), 60000);
        ASSERT_TRUE(deleted && written) << r.what;
        EXPECT_EQ(said(*deleted), R"({"result":true})") << r.what;
        EXPECT_EQ(said(*written), r.refusal) << r.what;
        EXPECT_EQ(rowsOf(r.file), "0") << r.what;
    }
    // Nothing the engine still held for them comes back later either: a write's answer waits for
    // the commit of every batch the engine held.
    const QJsonObject flushed = call({{"msg_type", "device_write"},
                                      {"data", QJsonObject{{"api_key", "adm"}, {"device_array", QJsonArray()}}}});
    EXPECT_EQ(said(flushed), R"({"result":true})");
    for (const Row& r : rows)
        EXPECT_EQ(rowsOf(r.file), "0") << r.what;
}
