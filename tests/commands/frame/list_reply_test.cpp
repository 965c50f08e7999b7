// A list reply bounded before it is built: an array refused once its rows pass the maximum,
// the rows to read (one past what can fit), and the page of the lists whose limit 0 lifts
// the limit.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "api_connection.h"
#include "list_reply.h"
#include "message_size_limit.h"
#include "reply_size_limit.h"

namespace {

// Checks that a list reply too large to send is stopped early. The shortest possible row gives the
// number of rows that can fit, the page to read is cut to one row past that number, and the
// bounded array throws as soon as its rows pass the maximum. The maximum itself depends on the
// road: the broker's follows a process-wide message size setting, HTTP's is a constant. Sizes are
// counted on compact JSON, so the tests work out their byte counts by hand.
qint64 written(const QJsonArray& a)
{
    return QJsonDocument(a).toJson(QJsonDocument::Compact).size();
}

} // namespace

TEST(ListReply, AnArrayIsRefusedOnceItsRowsPassTheMaximum)
{
    // The bounded array keeps these bytes of the maximum for what surrounds the rows, so the cases
    // add them to get exact limits for the array alone.
    const qint64 room = reply_size::kEnvelopeBytes;
    const QJsonObject row{{"t", QString(10, QLatin1Char('x'))}};  // 18 bytes written
    struct Case {
        const char* name;
        qint64 max_bytes;
        int rows;
        bool fits;
    };
    const Case cases[] = {
        {"no maximum", 0, 100, true},
        {"exactly at the maximum: brackets, 3 rows and 2 commas", room + 2 + 3 * 18 + 2, 3, true},
        {"one byte less", room + 2 + 3 * 18 + 1, 3, false},
        {"an empty array fits two bytes", room + 2, 0, true},
    };
    for (const Case& c : cases) {
        // Three rows take 2 + 3 * 18 + 2 = 58 bytes. Two take 39 and still fit in 57, so the
        // refusal has to come from the third append, as its text says.
        list_reply::bounded_array a(c.max_bytes);
        bool refused = false;
        try {
            for (int i = 0; i < c.rows; ++i)
                a.append(row);
        } catch (const std::exception& e) {
            refused = true;
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("Reply too large: 3 rows take 58 bytes")) << e.what();
        }
        EXPECT_EQ(!refused, c.fits) << c.name;
        if (c.fits) {
            // take() is called only when no append threw. For 100 rows the size is 2 + 1800 + 99 =
            // 1901 bytes.
            EXPECT_EQ(written(a.take()), c.rows == 0 ? 2 : 2 + c.rows * 18 + c.rows - 1) << c.name;
        }
    }
}

TEST(ListReply, RowsToReadStopOnePastWhatCanFit)
{
    const QJsonObject row{{"i", 5}};  // shortest 7 bytes, 8 with its comma
    const qint64 room = reply_size::kEnvelopeBytes;
    EXPECT_EQ(list_reply::most_rows(row, 0), std::nullopt) << "no maximum";
    // Ten rows take 10 * 7 bytes, 9 commas and 2 brackets, which is 81. With 8 bytes more around
    // the array 73 are left, enough for 9 rows.
    EXPECT_EQ(list_reply::most_rows(row, room + 1 + 80), 10);
    EXPECT_EQ(list_reply::most_rows(row, room + 1 + 80, 8), 9) << "8 bytes around the array";
    // The eleventh row is what makes the array overflow and be refused; reading just ten would
    // pass a cut list off as a complete one.
    EXPECT_EQ(list_reply::rows_to_read(std::nullopt, 10), 11);
    EXPECT_EQ(list_reply::rows_to_read(4, 10), 4);
    EXPECT_EQ(list_reply::rows_to_read(40, 10), 11);
    EXPECT_EQ(list_reply::rows_to_read(40, std::nullopt), 40);
    EXPECT_EQ(list_reply::rows_to_read(std::nullopt, std::nullopt), std::nullopt);
}

TEST(ListReply, ThePageOfAListWhoseLimitZeroLiftsTheLimit)
{
    struct Case {
        const char* name;
        int limit;
        int offset;
        std::optional<qint64> most;
        // When the handler drops rows after reading them, the rows read do not tell the reply's
        // size. Cutting the read could then lose rows that would have fitted, so no cut is made.
        bool every_row_listed;
        int read_limit;
        int read_offset;
    };
    const Case cases[] = {
        {"no maximum: as asked", 5, 2, std::nullopt, true, 5, 2},
        {"0 lifts the offset too", 0, 2, std::nullopt, true, 0, 0},
        {"a negative limit keeps the offset", -1, 2, std::nullopt, true, -1, 2},
        {"fewer asked than fit", 5, 2, 10, true, 5, 2},
        {"more asked than fit: one past", 50, 2, 10, true, 11, 2},
        {"no limit: one past, still without offset", 0, 2, 10, true, 11, 0},
        {"negative limit: one past, with the offset", -1, 2, 10, true, 11, 2},
        {"rows the handler drops: as asked", 0, 2, 10, false, 0, 0},
    };
    for (const Case& c : cases) {
        const list_reply::page p = list_reply::page_to_read(c.limit, c.offset, c.most, c.every_row_listed);
        EXPECT_EQ(p.limit, c.read_limit) << c.name;
        EXPECT_EQ(p.offset, c.read_offset) << c.name;
    }
}

TEST(ListReply, TheBrokersBoundFollowsTheLargestMessageSet)
{
    struct Case {
        const char* name;
        qint64 set;
        qint64 broker;
    };
    const Case cases[] = {
        {"the broker's default", tarvex::kDefaultMaxMessageBytes, 134217728},
        {"lowered", 1048576, 1048576},
        {"raised", 536870912, 536870912},
    };
    // Only its presence counts: a handler built over the broker sees a connection.
    struct SomeConnection : ApiConnection {
        void send_result(const QJsonObject&, const QString&) override {}
        bool isSecondary() const override { return false; }
        QObject* asQObject() override { return nullptr; }
    } connection;
    command_services over_broker;
    over_broker.connection = &connection;
    for (const Case& c : cases) {
        // This setting is shared by the whole process, and the limits are asked for again after
        // each change, so a value remembered from an earlier call would fail here.
        tarvex::set_max_message_bytes(c.set);
        EXPECT_EQ(list_reply::broker_limit(), c.broker) << c.name;
        EXPECT_EQ(list_reply::limit_for(over_broker).max_bytes(), c.broker) << c.name;
        EXPECT_EQ(list_reply::limit_for(command_services{}).max_bytes(), reply_size::kHttpMaxReplyBytes)
            << c.name << ": HTTP";
    }
    // Puts the default back for the tests that run later in this process. The checks above are
    // EXPECT, not ASSERT, so a failed one still reaches this line.
    tarvex::set_max_message_bytes(tarvex::kDefaultMaxMessageBytes);
}
