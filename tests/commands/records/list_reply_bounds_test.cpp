// The record lists ("dl_messages", "bs", "sthistory", "ststats") over rows that cannot fit in
// a reply: refused with "Reply too large" before the reply is built, from the number of rows
// when there are too many, from their written size when they are long; normal rows and
// stored rows longer than any entry bound are still listed when they fit.
#include <QJsonObject>
#include <QRegularExpression>

#include "as_listed.h"
#include "bs_read_api_handler.h"
#include "dl_messages_api_handler.h"
#include "environment.h"
#include "ibs_repository.h"
#include "idlapp_repository.h"
#include "istation_history_repository.h"
#include "istation_stats_repository.h"
#include "messages_api_handler.h"
#include "pooled_connection.h"
#include "record_command_fixture.h"
#include "reply_refusals.h"
#include "reply_size_limit.h"
#include "station_history_api_handler.h"
#include "station_stats_api_handler.h"

using namespace recordcmd;

namespace {

constexpr qint64 kRoom = reply_size::kEnvelopeBytes;

// A text a client could once store: every byte 0x01, written six bytes each.
QString controlBytes(int n)
{
    return QString(n, QChar(0x01));
}

// 23 MiB of 0x01: about 145 MB written, above the broker's 128 MiB.
const int kPoisonChars = 23 * 1024 * 1024;

dlapp_model downlink(const QString& tag, quint32 modem, qint64 ago)
{
    dlapp_model d;
    d.tag_id = tag;
    d.modem_id = modem;
    d.station_id = 1;
    d.payload = QByteArray::fromHex("0a0b");
    d.status = dlapp_model::dl_queued;
    d.posted_time = QDateTime::fromSecsSinceEpoch(kNowSecs - ago, Qt::UTC);
    return d;
}

bs_model station(quint32 id)
{
    bs_model s;
    s.bs_id = id;
    s.online_status = 1;
    s.address = QStringLiteral("street %1").arg(id);
    return s;
}

// A station status as the history keeps it.
bs_model historyRow(quint32 station, qint64 ago, const QString& sim)
{
    bs_model h;
    h.bs_id = station;
    h.last_hb_time = QDateTime::fromSecsSinceEpoch(kNowSecs - ago, Qt::UTC);
    h.sim_number = sim;
    return h;
}

bs_stats statsRecord(quint32 station, qint64 ago)
{
    bs_stats s;
    s.bs_id = station;
    s.ts = QDateTime::fromSecsSinceEpoch(kNowSecs - ago, Qt::UTC);
    s.period = 60;
    return s;
}

} // namespace

class ListReplyBounds : public RecordCommandTest {
protected:
    void SetUp() override
    {
        RecordCommandTest::SetUp();
        Setup s;
        for (quint32 id : {1u, 2u, 3u, 4u})
            s.stations.push_back(station(id));
        start(s);
        auto downlinks = storage->CreateDlappRepository(kAdminScope);
        for (int i = 0; i < 4; ++i)
            downlinks->AddMessage(downlink(QStringLiteral("d%1").arg(i), 10, 10 + i));
        auto history = storage->CreateStationHistoryRepository(kAdminScope);
        auto stats = storage->CreateStationStatsRepository(kAdminScope);
        for (int i = 0; i < 4; ++i) {
            history->AddHistory(historyRow(1, 10 + i, QString()));
            stats->AddStats({statsRecord(1, 10 + i)});
        }
    }

public:
    QString downlinks(const QString& data, qint64 max_bytes = reply_size::kBrokerMaxMessageBytes)
    {
        return run([&] {
            DlMessagesApiHandler h(std::make_shared<pooled_connection>(), max_bytes);
            return testcmd::run_as_listed(h, command("dl_messages", data));
        });
    }
    QString stations(const QString& data, qint64 max_bytes = reply_size::kBrokerMaxMessageBytes)
    {
        return run([&] {
            BsReadApiHandler h(std::make_shared<pooled_connection>(), environment::instance()->get_logger(), max_bytes);
            return testcmd::run_as_listed(h, command("bs", data));
        });
    }
    QString history(const QString& data, qint64 max_bytes = reply_size::kBrokerMaxMessageBytes)
    {
        return run([&] {
            StationHistoryApiHandler h(std::make_shared<pooled_connection>(), shard, max_bytes);
            return testcmd::run_as_listed(h, command("sthistory", data));
        });
    }
    QString stats(const QString& data, qint64 max_bytes = reply_size::kBrokerMaxMessageBytes)
    {
        return run([&] {
            StationStatsApiHandler h(std::make_shared<pooled_connection>(), shard, max_bytes);
            return testcmd::run_as_listed(h, command("ststats", data));
        });
    }

    using lister = QString (ListReplyBounds::*)(const QString&, qint64);
};

TEST_F(ListReplyBounds, MoreRowsThanCanFitAreRefusedFromTheirNumber)
{
    struct List {
        const char* name;
        ListReplyBounds::lister run;
        qint64 max_bytes;     // room for one to three rows of the list, however short, not four
        const char* all;      // the request for every row, without a limit
        const char* limited;  // the same with "limit": %1
    } lists[] = {
        {"dl_messages", &ListReplyBounds::downlinks, kRoom + 300, R"({"api_key":"adm-key","limit":-1})",
         R"({"api_key":"adm-key","limit":%1})"},
        {"bs", &ListReplyBounds::stations, kRoom + 1000, R"({"api_key":"adm-key","limit":0})",
         R"({"api_key":"adm-key","limit":%1})"},
        {"bs ids", &ListReplyBounds::stations, kRoom + 38, R"({"api_key":"adm-key","limit":0,"list":"true"})",
         R"({"api_key":"adm-key","limit":%1,"list":"true"})"},
        {"sthistory", &ListReplyBounds::history, kRoom + 300, R"({"api_key":"adm-key","limit":-1})",
         R"({"api_key":"adm-key","limit":%1})"},
        {"ststats", &ListReplyBounds::stats, kRoom + 300, R"({"api_key":"adm-key","limit":-1})",
         R"({"api_key":"adm-key","limit":%1})"},
    };
    for (const List& l : lists) {
        const QString all = (this->*l.run)(QString::fromLatin1(l.all), l.max_bytes);
        const int most = refusedPast(all, l.max_bytes);
        ASSERT_GE(most, 1) << l.name << ": " << all.toStdString();
        ASSERT_LT(most, 4) << l.name;
        // As many rows as the refusal names are read, and judged by their written size.
        const QString fewer = (this->*l.run)(QString::fromLatin1(l.limited).arg(most), l.max_bytes);
        EXPECT_EQ(refusedPast(fewer, l.max_bytes), -1) << l.name << ": " << fewer.toStdString();
        EXPECT_EQ((this->*l.run)(QString::fromLatin1(l.all), 0),
                  (this->*l.run)(QString::fromLatin1(l.all), reply_size::kBrokerMaxMessageBytes))
            << l.name << ": 0 bounds nothing, and normal rows fit the broker's maximum";
    }
}

TEST_F(ListReplyBounds, FewLongRowsAreRefusedFromTheirWrittenSize)
{
    // One row of each list holding 3,000 control bytes: 18 kB written.
    storage->CreateDlappRepository(kAdminScope)->AddMessage(downlink(controlBytes(3000), 11, 5));
    bs_model s5 = station(5);
    s5.comment = controlBytes(3000);
    storage->CreateBSRepository(kAdminScope)->CreateStation(s5);
    storage->CreateStationHistoryRepository(kAdminScope)->AddHistory(historyRow(2, 5, controlBytes(3000)));

    const qint64 max = kRoom + 10000;
    struct Case {
        const char* name;
        lister run;
        const char* data;
        bool fits;
    } cases[] = {
        {"the long downlink", &ListReplyBounds::downlinks, R"({"api_key":"adm-key","devices":[11]})", false},
        {"the other downlinks", &ListReplyBounds::downlinks, R"({"api_key":"adm-key","devices":[10]})", true},
        {"the long station", &ListReplyBounds::stations, R"({"api_key":"adm-key","bs_ids":[5]})", false},
        {"the long station among others", &ListReplyBounds::stations, R"({"api_key":"adm-key"})", false},
        {"its id only", &ListReplyBounds::stations, R"({"api_key":"adm-key","bs_ids":[5],"list":"true"})", true},
        {"the other stations", &ListReplyBounds::stations, R"({"api_key":"adm-key","bs_ids":[1,2,3,4]})", true},
        {"the long history row", &ListReplyBounds::history, R"({"api_key":"adm-key","bs_ids":[2]})", false},
        {"the other history rows", &ListReplyBounds::history, R"({"api_key":"adm-key","bs_ids":[1]})", true},
    };
    for (const Case& c : cases) {
        const QString reply = (this->*c.run)(QString::fromLatin1(c.data), max);
        if (c.fits)
            EXPECT_FALSE(reply.startsWith("error:")) << c.name << ": " << reply.left(300).toStdString();
        else
            EXPECT_TRUE(refusedForSize(reply, max)) << c.name << ": " << reply.left(300).toStdString();
    }

    // Within the broker's maximum a long stored row is served as it is stored.
    const QString served = downlinks(R"({"api_key":"adm-key","devices":[11]})");
    EXPECT_EQ(QJsonDocument::fromJson(served.toUtf8()).array().at(0).toObject()["tag_id"].toString(), controlBytes(3000));
}

TEST_F(ListReplyBounds, APoisonedRowNoLongerSilencesTheAdministratorsLists)
{
    // Stored as it could be before texts were bounded where they enter: 23 MiB of 0x01,
    // about 145 MB once written.
    storage->CreateDlappRepository(kAdminScope)->AddMessage(downlink(controlBytes(kPoisonChars), 11, 5));
    bs_model s5 = station(5);
    s5.address = controlBytes(kPoisonChars);
    storage->CreateBSRepository(kAdminScope)->CreateStation(s5);

    const qint64 broker = reply_size::kBrokerMaxMessageBytes;
    EXPECT_TRUE(refusedForSize(downlinks(R"({"api_key":"adm-key"})"), broker));
    EXPECT_TRUE(refusedForSize(stations(R"({"api_key":"adm-key"})"), broker));
    EXPECT_EQ(QJsonDocument::fromJson(downlinks(R"({"api_key":"adm-key","devices":[10]})").toUtf8()).array().size(), 4)
        << "the other rows are still listed";
    EXPECT_EQ(stations(R"({"api_key":"adm-key","list":"true"})"), R"({"stations":5,"x_ids":[1,2,3,4,5]})");
}

TEST_F(ListReplyBounds, AnHttpReplyIsBoundedByTheHttpSetting)
{
    // Over HTTP no handler sees a broker connection; the reply is held whole before it is
    // written all the same, within HTTP_MAX_REPLY_BYTES, whichever list it is.
    struct Case {
        const char* name;
        qint64 set; // 0: the setting left at its default
        qint64 bound;
    };
    const Case cases[] = {
        {"the default", 0, reply_size::kHttpMaxReplyBytes},
        {"lowered", 1000000, 1000000},
        {"raised", 512 * 1024 * 1024, 512 * 1024 * 1024},
    };
    const command_services http;
    for (const Case& c : cases) {
        reply_size::set_http_max_reply_bytes(c.set);
        EXPECT_EQ(DlMessagesApiHandler::create(http)->replyLimit(), c.bound) << c.name;
        EXPECT_EQ(BsReadApiHandler::create(http)->replyLimit(), c.bound) << c.name;
        EXPECT_EQ(StationHistoryApiHandler::create(http)->replyLimit(), c.bound) << c.name;
        EXPECT_EQ(StationStatsApiHandler::create(http)->replyLimit(), c.bound) << c.name;
        EXPECT_EQ(MessagesApiHandler::create(http)->replyLimit(), c.bound) << c.name;
    }
    reply_size::set_http_max_reply_bytes(0);
    EXPECT_GT(reply_size::kHttpMaxReplyBytes, 0);
}
