// "dl_messages" and "dl_message_status" over the real storage plugin: the scope (also for a
// single downlink), the statuses, the window, the limit and both row forms.
#include <QJsonObject>

#include "as_listed.h"
#include "dl_message_status_api_handler.h"
#include "dl_messages_api_handler.h"
#include "idlapp_repository.h"
#include "pooled_connection.h"
#include "record_command_fixture.h"

using namespace recordcmd;

namespace {

// Four stored downlinks are read back through the two query handlers, and each reply is compared
// as whole text, so key order and error wording count as much as the choice of rows. SetUp stores
// the downlinks from one table, and the expected lists are built from the same table by row
// number, while the replies for a single downlink are spelled out in their test. The cases only
// query, so none depends on the one before it.
struct Stored {
    const char* tag;
    quint32 modem;
    quint32 station;
    // Replies do not show this byte as it is: 127 is 0x40 plus 63 and comes back as "phy" 63 with
    // "ACK" 1, while 0 gives "phy" 0 and "ACK" 0. The list form has no "ACK".
    quint8 flags;
    dlapp_model::DLAppStatus status;
    qint64 posted;  // seconds before kNowSecs
    qint32 noise;
    qint32 snr;
};

// Ages rise from 10 to 40 seconds, so ascending row numbers are also newest first, the order the
// lists expect. Replies give the status as a number: dl_success is 4, dl_queued 1, dl_inprocess 2.
// The cases count devices 10 and 11 as user-a's and 12 as user-b's. A row added here also appears
// in the expected reply of every case whose filters let it through.
const Stored kStored[] = {
    {"d1", 10, 1, 127, dlapp_model::dl_success, 10, -3, -3},
    {"d2", 11, 2, 0, dlapp_model::dl_queued, 20, -110, 15},
    {"d3", 12, 3, 0x40 | 15, dlapp_model::dl_fault, 30, 0, 0},
    {"d4", 10, 2, 63, dlapp_model::dl_inprocess, 40, -100, 7},
};

dlapp_model downlink(const Stored& s)
{
    dlapp_model d;
    d.tag_id = QString::fromLatin1(s.tag);
    d.modem_id = s.modem;
    d.station_id = s.station;
    d.payload = QByteArray::fromHex("0a0bff");
    d.flags = s.flags;
    d.status = s.status;
    d.posted_time = QDateTime::fromSecsSinceEpoch(kNowSecs - s.posted, Qt::UTC);
    d.noise = s.noise;
    d.snr = s.snr;
    return d;
}

// The list form of stored downlink `n` (1-based), written by hand in key order.
QString listed(int n)
{
    // `n` must be 1 to 4; nothing checks it, and another number would read outside the array.
    const Stored& s = kStored[n - 1];
    // Each arg() fills the lowest marker still left, in all its places, so the calls must follow
    // the numbering; %5 puts the same seconds into both time keys. For d3, flags 0x40 | 15 are
    // written as "phy" 15.
    return QStringLiteral(R"({"bs_id":%1,"modem_id":%2,"noise":%3,"payload":"0A0BFF","phy":%4,)"
                          R"("posted_time":%5,"posted_time_ms":%5,"snr":%6,"status":%7,"tag_id":"%8"})")
        .arg(s.station)
        .arg(s.modem)
        .arg(s.noise)
        .arg(s.flags & 0x3f)
        .arg(kNowSecs - s.posted)
        .arg(s.snr)
        .arg(int(s.status))
        .arg(QLatin1String(s.tag));
}

QString list(std::initializer_list<int> ns)
{
    QStringList parts;
    for (int n : ns)
        parts << listed(n);
    return QStringLiteral("[") + parts.join(',') + QStringLiteral("]");
}

} // namespace

class DownlinkQueries : public RecordCommandTest {
protected:
    void SetUp() override
    {
        RecordCommandTest::SetUp();
        start({});
        // The administrator's scope is used because the rows belong to devices of both users.
        auto repo = storage->CreateDlappRepository(kAdminScope);
        for (const Stored& s : kStored)
            repo->AddMessage(downlink(s));
    }
    QString messages(const QString& data)
    {
        return run([&] {
            DlMessagesApiHandler h(std::make_shared<pooled_connection>());
            return testcmd::run_as_listed(h, command("dl_messages", data));
        });
    }
    QString status(const QString& data)
    {
        return run([&] {
            DlMessageStatusApiHandler h(std::make_shared<pooled_connection>());
            return testcmd::run_as_listed(h, command("dl_message_status", data));
        });
    }
};

TEST_F(DownlinkQueries, Lists)
{
    // The posting second of d2. Used as both "timefrom" and "timeto" it must still return d2, and
    // it leaves out d1 and d3, ten seconds to either side.
    const qint64 d2 = kNowSecs - 20;
    // Filters narrow the key's scope and never widen it: user-a asking for device 12 gets an empty
    // list, not an error. An empty "statuses" filters nothing, whereas "limit" 0 means no rows and
    // only -1 asks for as many as allowed. Numbers as texts pass inside a "statuses" array but not
    // as "limit".
    struct Row {
        const char* name;
        QString data;
        QString reply;
    } table[] = {
        {"administrator: every status, newest first", R"({"api_key":"adm-key"})", list({1, 2, 3, 4})},
        {"user: its devices only", R"({"api_key":"user-a"})", list({1, 2, 4})},
        {"other user", R"({"api_key":"user-b"})", list({3})},
        {"unknown key", R"({"api_key":"nobody"})", "error: no api key(s) in db nobody"},
        {"empty key", R"({"api_key":""})", "error: no api key(s) in db "},
        {"delivered only", R"({"api_key":"adm-key","statuses":[4]})", list({1})},
        {"statuses as texts", R"({"api_key":"adm-key","statuses":["1","2"]})", list({2, 4})},
        {"one status in place of the list", R"({"api_key":"adm-key","statuses":4})", list({1})},
        {"statuses neither an array nor a status are refused", R"({"api_key":"adm-key","statuses":"4,1"})",
         "error: \"statuses\" must be a whole number from -2147483648 to 4294967295 or an array of them"},
        {"empty statuses: every status", R"({"api_key":"adm-key","statuses":[]})", list({1, 2, 3, 4})},
        {"devices", R"({"api_key":"adm-key","devices":[10]})", list({1, 4})},
        {"another's device", R"({"api_key":"user-a","devices":[12]})", "[]"},
        {"stations", R"({"api_key":"adm-key","bs_ids":[2]})", list({2, 4})},
        {"window bounds are inclusive", QStringLiteral(R"({"api_key":"adm-key","timefrom":%1,"timeto":%1})").arg(d2),
         list({2})},
        {"window after", QStringLiteral(R"({"api_key":"adm-key","timefrom":%1})").arg(kNowSecs + 1), "[]"},
        {"limit", R"({"api_key":"adm-key","limit":2})", list({1, 2})},
        {"limit 0", R"({"api_key":"adm-key","limit":0})", "[]"},
        {"limit -1: the cap", R"({"api_key":"adm-key","limit":-1})", list({1, 2, 3, 4})},
        {"limit as text is refused", R"({"api_key":"adm-key","limit":"1"})", "error: \"limit\" must be a whole number from -2147483648 to 2147483647"},
    };
    for (const Row& r : table)
        EXPECT_EQ(messages(r.data), r.reply) << r.name;
}

TEST_F(DownlinkQueries, StatusOfOneDownlink)
{
    // This form carries "ACK" and leaves out "noise" and "snr". "ACK" stands first because
    // capitals sort before small letters.
    const QString d1 = QStringLiteral(R"({"ACK":1,"bs_id":1,"modem_id":10,"payload":"0A0BFF","phy":63,)"
                                      R"("posted_time":%1,"posted_time_ms":%1,"status":4,"tag_id":"d1"})")
                           .arg(kNowSecs - 10);
    const QString d2 = QStringLiteral(R"({"ACK":0,"bs_id":2,"modem_id":11,"payload":"0A0BFF","phy":0,)"
                                      R"("posted_time":%1,"posted_time_ms":%1,"status":1,"tag_id":"d2"})")
                           .arg(kNowSecs - 20);
    // A "tag_id" that is not a text is looked up as an empty one, so its error ends right after
    // the colon and space. A downlink outside the key's scope gives an error with no text at all,
    // unlike an unknown id, which is named.
    struct Row {
        const char* name;
        QString data;
        QString reply;
    } table[] = {
        {"own downlink, flags 127", R"({"api_key":"user-a","tag_id":"d1"})", d1},
        {"own downlink, flags 0", R"({"api_key":"user-a","tag_id":"d2"})", d2},
        {"administrator, any downlink", R"({"api_key":"adm-key","tag_id":"d2"})", d2},
        {"another client's downlink", R"({"api_key":"user-b","tag_id":"d1"})", "error: "},
        {"unknown id", R"({"api_key":"user-a","tag_id":"nope"})", "error: DL_APP message id not exists: nope"},
        {"id not a text", R"({"api_key":"adm-key","tag_id":5})", "error: DL_APP message id not exists: "},
        {"unknown key", R"({"api_key":"nobody","tag_id":"d1"})", "error: no api key(s) in db nobody"},
    };
    for (const Row& r : table)
        EXPECT_EQ(status(r.data), r.reply) << r.name;
}
