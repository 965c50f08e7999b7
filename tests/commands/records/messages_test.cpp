// "messages" and "deletemessage" over the real storage plugin: the client scope, the kinds,
// the window at its bounds, the time-saved order, the limit and the deletion's match.
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include "as_listed.h"
#include "delete_message_api_handler.h"
#include "iultr_repository.h"
#include "messages_api_handler.h"
#include "pooled_connection.h"
#include "record_command_fixture.h"
#include "reply_size_limit.h"

using namespace recordcmd;

namespace {

// Six stored messages are queried and deleted through the command handlers, and the replies are
// compared as whole text with rows built from the same table. Queries only read, so their cases
// are independent; the deletion cases share one storage and must run in their order, with the
// stored count checked after each. The last two tests cover the size of a reply: when it is
// refused from the number of rows, when from their written size, and which bound applies without a
// broker connection.
struct Stored {
    quint32 modem;
    quint32 station;
    // Requests and replies use the number: UL_Uniq is 1, UL_Copy 2 and ULAPP 3. A query that names
    // no kinds returns ULAPP alone, so m4 and m5 appear only when asked for.
    EntryType type;
    qint64 detected;  // seconds before kNowSecs
    // Kept apart from `detected` so that the two orders differ: on device 10, m1 was detected
    // after m6 (100 against 400 seconds ago) but saved before it (50 against 5).
    qint64 saved;     // seconds before kNowSecs
    quint32 iter;
    QByteArray payload;
    const char* comment;
};

// m1..m6, newest detected first within each device.
const Stored kStored[] = {
    {10, 1, EntryType::ULAPP, 100, 50, 5, QByteArray::fromHex("0102ab"), "m1"},
    {11, 2, EntryType::ULAPP, 200, 10, 6, QByteArray(), "m2"},
    {12, 3, EntryType::ULAPP, 300, 300, 7, QByteArray::fromHex("ff"), "m3"},
    {10, 1, EntryType::UL_Uniq, 150, 150, 8, QByteArray::fromHex("01"), "m4"},
    {10, 2, EntryType::UL_Copy, 160, 160, 8, QByteArray::fromHex("02"), "m5"},
    {10, 1, EntryType::ULAPP, 400, 5, 9, QByteArray::fromHex("03"), "m6"},
};

// The radio values are the same for all rows, and row() has them written into its text, so a
// change here must be repeated there. -3 and -120 are whole numbers, which the reply writes
// without a decimal point; UL_DBPSK_50_PROT_D is written as 21.
ultr_model message(const Stored& s)
{
    ultr_model m;
    m.modem_id = s.modem;
    m.station_id = s.station;
    m.type = s.type;
    m.time_detected = QDateTime::fromSecsSinceEpoch(kNowSecs - s.detected, Qt::UTC);
    m.time_saved = QDateTime::fromSecsSinceEpoch(kNowSecs - s.saved, Qt::UTC);
    m.iterator = s.iter;
    m.payload = s.payload;
    m.snr = -3.0f;
    m.rssi = -120.0f;
    m.freq = 868800123;
    m.phy = UL_DBPSK_50_PROT_D;
    m.comment = QString::fromLatin1(s.comment);
    return m;
}

// The expected object of stored message `n` (1-based), written by hand in key order.
QString row(int n)
{
    // `n` must be 1 to 6, as the index is not checked.
    const Stored& s = kStored[n - 1];
    const qint64 det = kNowSecs - s.detected;
    const qint64 saved = kNowSecs - s.saved;
    // The quotes belong to the value and not to the template below, because an empty payload is
    // written as a bare null: m1 gives "0102AB" in quotes, m2 gives null.
    const QString payload = s.payload.isEmpty() ? QStringLiteral("null")
                                                : QStringLiteral("\"%1\"").arg(QString(s.payload.toHex().toUpper()));
    // The arg() calls must follow the marker numbers, since each fills the lowest one left. %6 and
    // %7 stand twice, so each time and its "_ms" key hold the same seconds.
    return QStringLiteral(R"({"bs_id":%1,"comment":"%2","freq":868800123,"iter":%3,"modem_id":%4,"payload":%5,)"
                          R"("phy":21,"rssi":-120,"snr":-3,"time_detected":%6,"time_detected_ms":%6,)"
                          R"("time_saved":%7,"time_saved_ms":%7,"type":%8})")
        .arg(s.station)
        .arg(QLatin1String(s.comment))
        .arg(s.iter)
        .arg(s.modem)
        .arg(payload)
        .arg(det)
        .arg(saved)
        .arg(int(s.type));
}

QString rows(std::initializer_list<int> ns)
{
    QStringList parts;
    for (int n : ns)
        parts << row(n);
    return QStringLiteral("[") + parts.join(',') + QStringLiteral("]");
}

} // namespace

class Messages : public RecordCommandTest {
protected:
    void SetUp() override
    {
        RecordCommandTest::SetUp();
        start({});
        // Stored under the administrator's scope, as the devices belong to different users.
        auto repo = storage->CreateUltrRepository(kAdminScope);
        for (const Stored& s : kStored)
            repo->AddMessage(message(s));
    }
    // `replyLimit` is the largest reply in bytes, 0 meaning no bound; the default is far above
    // what six short rows need, so only the size test has to pass it.
    QString query(const QString& data, qint64 replyLimit = reply_size::kBrokerMaxMessageBytes)
    {
        return run([&] {
            MessagesApiHandler h(std::make_shared<pooled_connection>(), replyLimit);
            return testcmd::run_as_listed(h, command("messages", data));
        });
    }
    QString remove(const QString& data)
    {
        return run([&] {
            DeleteMessageApiHandler h(std::make_shared<pooled_connection>());
            return testcmd::run_as_listed(h, command("deletemessage", data));
        });
    }
    // Counts in the storage itself, past the command. All three kinds are named because the
    // command's default would miss m4 and m5, and the window runs from the epoch to kNowSecs so
    // that no row falls outside it. The limit of 100 must stay above the number of stored rows.
    int storedCount()
    {
        return int(storage->CreateUltrRepository(kAdminScope)
                       ->GetMessages(QDateTime::fromSecsSinceEpoch(0), QDateTime::fromSecsSinceEpoch(kNowSecs), {}, {},
                                     {EntryType::UL_Uniq, EntryType::UL_Copy, EntryType::ULAPP}, 100, false, false)
                       .size());
    }
};

TEST_F(Messages, Queries)
{
    const QString noSuchKey = QStringLiteral("error: no api key(s) in db ");
    // The second m1 was detected, the newest of all rows: a window of just this second returns m1
    // alone, and one starting a second later returns nothing.
    const qint64 m1 = kNowSecs - 100;
    // Several keys join their scopes, and an unknown one is an error only when no known key stands
    // beside it. Devices asked for are cut down to the user's own: [11,12] leaves 11 for user-a,
    // while [12] leaves none and must give an empty list, not all of the user's devices.
    // "time_saved" is a number used as a switch, and when on it needs exactly one device.
    struct Row {
        const char* name;
        QString data;
        QString reply;
    } table[] = {
        {"administrator: application messages of every device, newest first", R"({"api_key":"adm-key"})",
         rows({1, 2, 3, 6})},
        {"user: only its devices", R"({"api_key":"user-a"})", rows({1, 2, 6})},
        {"the other user", R"({"api_key":"user-b"})", rows({3})},
        {"unknown key", R"({"api_key":"nobody"})", noSuchKey + "nobody"},
        {"empty key", R"({"api_key":""})", noSuchKey},
        {"no key", R"({})", noSuchKey},
        {"an unknown key next to a known one", R"({"api_key":["nobody","user-b"]})", rows({3})},
        {"kinds", R"({"api_key":"adm-key","message_types":[1,2]})", rows({4, 5})},
        {"kinds as texts", R"({"api_key":"adm-key","message_types":["1"]})", rows({4})},
        {"one kind in place of the list", R"({"api_key":"adm-key","message_types":1})", rows({4})},
        {"kinds neither an array nor a kind are refused", R"({"api_key":"adm-key","message_types":{"k":1}})",
         "error: \"message_types\" must be a whole number from -2147483648 to 4294967295 or an array of them"},
        {"one device in place of the list", R"({"api_key":"adm-key","devices":"11"})", rows({2})},
        {"stations", R"({"api_key":"adm-key","bs_ids":[2,3]})", rows({2, 3})},
        {"devices within the user's", R"({"api_key":"user-a","devices":[11,12]})", rows({2})},
        {"another's device only", R"({"api_key":"user-a","devices":[12]})", "[]"},
        {"window bounds are inclusive",
         QStringLiteral(R"({"api_key":"adm-key","timefrom":%1,"timeto":%1})").arg(m1), rows({1})},
        {"window ending before a message", QStringLiteral(R"({"api_key":"adm-key","timefrom":%1,"timeto":%2})")
                                               .arg(m1 + 1)
                                               .arg(kNowSecs),
         "[]"},
        {"timeto as text is refused", R"({"api_key":"adm-key","timeto":"5"})", "error: \"timeto\" must be a whole number from -2147483648 to 4294967295"},
        {"timeto after 2038, written unsigned", R"({"api_key":"adm-key","timeto":4294967295})", rows({1, 2, 3, 6})},
        {"limit", R"({"api_key":"adm-key","limit":2})", rows({1, 2})},
        {"limit 0", R"({"api_key":"adm-key","limit":0})", "[]"},
        {"limit -1: the cap", R"({"api_key":"adm-key","limit":-1})", rows({1, 2, 3, 6})},
        {"limit not whole is refused", R"({"api_key":"adm-key","limit":1.5})", "error: \"limit\" must be a whole number from -2147483648 to 2147483647"},
        {"by time saved, newest saved first", R"({"api_key":"adm-key","devices":[10],"time_saved":1})",
         rows({6, 1})},
        {"time saved as a boolean is refused", R"({"api_key":"adm-key","devices":[10],"time_saved":true})",
         "error: \"time_saved\" must be a whole number from -2147483648 to 2147483647"},
        {"time saved 0 is off", R"({"api_key":"adm-key","time_saved":0})", rows({1, 2, 3, 6})},
        {"by time saved needs exactly one device", R"({"api_key":"adm-key","devices":[10,11],"time_saved":1})",
         "error: <query>Error while selecting messages</query><drivertext>No modem ID defined</drivertext>"},
        {"by time saved without a device", R"({"api_key":"adm-key","time_saved":1})",
         "error: <query>Error while selecting messages</query><drivertext>No modem ID defined</drivertext>"},
    };
    for (const Row& r : table)
        EXPECT_EQ(query(r.data), r.reply) << r.name;
}

TEST_F(Messages, DeletionMatchesEveryValueWithinTheScope)
{
    // The members that name m1, without braces, key or "iter", so that each case can add or leave
    // out exactly those.
    const QString m1 = QStringLiteral(R"("time_detected":%1,"modem_id":10,"type":3,"station_id":1)").arg(kNowSecs - 100);
    // The reply when nothing matched. It still says "result" true and lists what was not found, so
    // a caller has to look at "not_stored" to tell it from a deletion. The markers follow key
    // order, which is why `iter` is filled in before `detected`.
    const auto notStored = [](qint64 detected, int iter) {
        return QStringLiteral(R"({"not_stored":[{"iter":%1,"modem_id":10,"station_id":1,"time_detected":%2,)"
                              R"("type":3}],"result":true})")
            .arg(iter)
            .arg(detected);
    };
    // The cases show the order of the checks. Missing values are reported before a missing key,
    // and a device outside the scope is an error even when every value matches. Within the scope,
    // one differing value, such as iterator 4 for 5 or a second of 101 for 100, deletes nothing. A
    // null counts as present, so it passes the check for missing values and is refused as not
    // being a number.
    struct Row {
        const char* name;
        QString data;
        QString reply;
        int storedAfter;
    } table[] = {
        {"without iter", QStringLiteral(R"({"api_key":"adm-key",%1})").arg(m1),
         "error: Too few parameters for delete", 6},
        {"without a key but missing a value: refused before the key", QStringLiteral(R"({%1})").arg(m1),
         "error: Too few parameters for delete", 6},
        {"another user's device: refused, naming the message",
         QStringLiteral(R"({"api_key":"user-b",%1,"iter":5})").arg(m1),
         QStringLiteral("error: Not authorized: message of device 10 detected at %1").arg(kNowSecs - 100), 6},
        {"another iterator: not stored", QStringLiteral(R"({"api_key":"user-a",%1,"iter":4})").arg(m1),
         notStored(kNowSecs - 100, 4), 6},
        {"another second: not stored",
         QStringLiteral(R"({"api_key":"user-a","time_detected":%1,"modem_id":10,"type":3,)"
                        R"("station_id":1,"iter":5})")
             .arg(kNowSecs - 101),
         notStored(kNowSecs - 101, 5), 6},
        {"unknown key", QStringLiteral(R"({"api_key":"nobody",%1,"iter":5})").arg(m1),
         "error: no api key(s) in db nobody", 6},
        {"the owner", QStringLiteral(R"({"api_key":"user-a",%1,"iter":5})").arg(m1), R"({"result":true})", 5},
        {"the owner again: named as not stored", QStringLiteral(R"({"api_key":"user-a",%1,"iter":5})").arg(m1),
         notStored(kNowSecs - 100, 5), 5},
        {"null values are refused",
         R"({"api_key":"adm-key","time_detected":null,"modem_id":null,"type":null,"station_id":null,"iter":null})",
         "error: \"time_detected\" must be a whole number from -2147483648 to 4294967295", 5},
        {"an administrator, any device", QStringLiteral(R"({"api_key":"adm-key","time_detected":%1,"modem_id":12,)"
                                                        R"("type":3,"station_id":3,"iter":7})")
                                             .arg(kNowSecs - 300),
         R"({"result":true})", 4},
    };
    // Keep the order of the rows: the count falls to 5 when the owner deletes m1 and to 4 when the
    // administrator deletes m3, and the owner's second attempt relies on the first having worked.
    for (const Row& r : table) {
        EXPECT_EQ(remove(r.data), r.reply) << r.name;
        EXPECT_EQ(storedCount(), r.storedAfter) << r.name;
    }
    // m4 and m5 are still stored too, but they are not application messages and the default query
    // leaves them out.
    EXPECT_EQ(query(R"({"api_key":"adm-key"})"), rows({2, 6}));
}

TEST_F(Messages, AReplyAboveTheBrokersLimitIsRefusedBeforeItIsBuilt)
{
    // Four rows take about 1 kB written; the envelope's room is counted too.
    const qint64 room = reply_size::kEnvelopeBytes;
    EXPECT_EQ(query(R"({"api_key":"adm-key"})", room + 2000), rows({1, 2, 3, 6}));
    // The same bound refuses the full list further down, so it is the number of rows asked for
    // that makes the difference.
    EXPECT_EQ(query(R"({"api_key":"adm-key","limit":1})", room + 500), rows({1})) << "fewer rows fit";
    EXPECT_EQ(query(R"({"api_key":"adm-key","limit":-1})", 0), rows({1, 2, 3, 6})) << "0: no limit";

    // More rows than could fit, however short: refused from their number alone, the query
    // stopping one row past it (the storage plugin's tests show it reads no further).
    const QRegularExpression byCount(QStringLiteral(
        R"(^error: Reply too large: more than (\d+) rows cannot fit in the maximum message size of %1 bytes; )"
        R"(ask for fewer rows$)").arg(room + 500));
    // Leaving "limit" out and sending -1 must both be refused; neither is a way around the size
    // bound.
    for (const char* data : {R"({"api_key":"adm-key"})", R"({"api_key":"adm-key","limit":-1})"}) {
        const QString refused = query(data, room + 500);
        const QRegularExpressionMatch m = byCount.match(refused);
        ASSERT_TRUE(m.hasMatch()) << data << ": " << refused.toStdString();
        const int most = m.captured(1).toInt();
        // Zero has to be ruled out, or the check below would prove nothing: "limit" 0 answers
        // "[]", which holds zero rows as well. From 4 up, the four matching rows would not exceed
        // the number named.
        ASSERT_GE(most, 1);
        ASSERT_LT(most, 4);
        // Each row holds the key "modem_id" once, so counting it counts rows. An error text holds
        // none, so a refusal here fails the check too.
        EXPECT_EQ(query(QStringLiteral(R"({"api_key":"adm-key","limit":%1})").arg(most), room + 500).count("modem_id"),
                  most)
            << "as many rows as the refusal names are answered";
    }

    // Few rows, but long ones: refused from their written size.
    ultr_model longComment = message(kStored[0]);
    // A device no other row uses, so the query below selects this row alone and the number of rows
    // cannot be the reason for the refusal.
    longComment.modem_id = 13;
    // 3000 plain letters take one byte each, which alone is more than the 2000 bytes allowed
    // beyond the envelope.
    longComment.comment = QString(3000, QLatin1Char('x'));
    storage->CreateUltrRepository(kAdminScope)->AddMessage(longComment);
    const QString refused = query(R"({"api_key":"adm-key","devices":[13]})", room + 2000);
    // Only the start and the end of the text are compared; the byte count between them depends on
    // how the row is written and is left open.
    EXPECT_TRUE(refused.startsWith("error: Reply too large: 1 rows take ")) << refused.toStdString();
    EXPECT_TRUE(refused.endsWith(QStringLiteral("above the maximum message size of %1 bytes; ask for fewer rows")
                                     .arg(room + 2000)))
        << refused.toStdString();
}

TEST_F(Messages, AnHttpReplyIsBoundedByTheHttpSetting)
{
    // Over HTTP (no broker connection) the reply is held whole before it is written too, within
    // HTTP_MAX_REPLY_BYTES as it is set.
    reply_size::set_http_max_reply_bytes(1000000);
    // The handler is given no limit here: one created after the setting has changed reports the
    // new value.
    EXPECT_EQ(MessagesApiHandler::create(command_services{})->replyLimit(), 1000000);
    reply_size::set_http_max_reply_bytes(0);
    // Setting 0 brings back the default. The setting lives outside the handlers, so this also
    // keeps the lowered value from reaching tests that run later in the same process.
    EXPECT_EQ(MessagesApiHandler::create(command_services{})->replyLimit(), reply_size::kHttpMaxReplyBytes);
}
