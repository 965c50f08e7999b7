// A broker request is read by the one request reader: one whose text is not UTF-8 is answered
// with where, as long as its sender can be read.
#include "server_with_clients.h"

using namespace stationlink;

namespace {

constexpr int kWritten = 7328;

class RequestReader : public ServerWithClients {
protected:
    void start()
    {
        startWith([](SqliteFile& db) {
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0)");
            db.exec(QStringLiteral("INSERT INTO stations (bs_id) VALUES (%1)").arg(kWritten));
        });
    }

    // A request over the broker as its bytes stand: "data" is written into it as given.
    std::optional<QJsonObject> brokerRaw(const QByteArray& msgType, const QByteArray& data, const QString& cmdId)
    {
        broker->publish(apiExchange, requestKey,
                        "{\"msg_type\":\"" + msgType + "\",\"sender\":\"" + replyKey.toUtf8() + "\",\"cmd_id\":\"" +
                            cmdId.toUtf8() + "\",\"data\":" + data + "}");
        return reply(cmdId, 30000);
    }
};

} // namespace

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
