// What a broker request brings before its command runs, bounded where it enters: a slow
// request's log line, on the real broker.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <vector>

#include "api_broker_fixture.h"
#include "clock.h"
#include "command_table.h"
#include "rabbit_api_man.h"
#include "scripted_handler.h"

namespace {

class RequestEntry : public ApiBrokerFixture {};

} // namespace

TEST_F(RequestEntry, TheLongRequestLineQuotesAtMostOneKiBOfTheRequest)
{
    command_row slow = scripted_promise_row("slow_dispatch", [](const model::command&) {
        tarvex::Clock::advanceMs(25);
        return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument());
    });
    CommandTable table({slow});
    start();
    api().setCommandTable(&table);
    const tarvex::FixedClockScope clock(1700000000000);
    newLogLines();
    call({{"msg_type", "slow_dispatch"},
          {"api_key", "very-secret-key"},
          {"data", QJsonObject{{"pad", QString(24 * 1024 * 1024, 'p')}}}},
         30000);
    const QStringList lines = newLogLines();
    const QStringList long_lines = lines.filter("Long request(25ms) ");
    ASSERT_EQ(long_lines.size(), 1) << lines.join('\n').left(4000).toStdString();
    EXPECT_LT(long_lines[0].size(), 1024 + 200) << "at most 1 KiB of the request, and the line's frame";
    EXPECT_TRUE(long_lines[0].contains("... (")) << long_lines[0].toStdString();
    for (const QString& line : lines)
        EXPECT_LT(line.size(), 4096) << line.left(200).toStdString();
    EXPECT_FALSE(lines.join('\n').contains("very-secret-key"));
}
