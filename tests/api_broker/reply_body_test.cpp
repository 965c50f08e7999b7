// A reply as it is published: itself while it fits, else the error "Reply too large" with its
// cmd_id and instance keys, without the cmd_id when that is what does not fit.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "reply_body.h"

namespace {

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QString tooLarge(qint64 bytes, qint64 max)
{
    return QStringLiteral("Reply too large: %1 bytes, above the maximum message size of %2 bytes; ask for less")
        .arg(bytes)
        .arg(max);
}

} // namespace

TEST(ReplyBody, FitsOrIsReplacedByTheError)
{
    const QJsonObject reply{{"cmd_id", "42"}, {"data", QString(300, 'x')}, {"instance_id", 1}, {"instances_num", 2},
                            {"msg_type", "response"}};
    const qint64 size = compact(reply).size();
    const QJsonObject dispatchError{{"cmd_id", "7"}, {"data", QString(300, 'y')}, {"msg_type", "error"}};
    const qint64 dispatchSize = compact(dispatchError).size();
    const QJsonObject hugeCmdId{{"cmd_id", QString(300, QChar(1))}, {"data", "x"}, {"instance_id", 0},
                                {"instances_num", 1}, {"msg_type", "response"}};
    const qint64 hugeSize = compact(hugeCmdId).size();
    const QJsonObject longCmdId{{"cmd_id", QString(250, 'a')}, {"data", "x"}, {"instance_id", 0},
                                {"instances_num", 1}, {"msg_type", "response"}};
    const qint64 longSize = compact(longCmdId).size();
    struct Case {
        const char* name;
        QJsonObject reply;
        qint64 max;
        QByteArray bytes;
        qint64 refused;
    };
    const Case cases[] = {
        {"exactly the limit", reply, size, compact(reply), 0},
        {"one byte over", reply, size - 1,
         compact({{"cmd_id", "42"}, {"data", tooLarge(size, size - 1)}, {"instance_id", 1}, {"instances_num", 2},
                  {"msg_type", "error"}}),
         size},
        {"a dispatch error keeps its own keys", dispatchError, 200,
         compact({{"cmd_id", "7"}, {"data", tooLarge(dispatchSize, 200)}, {"msg_type", "error"}}), dispatchSize},
        {"a cmd_id that fits alone but not with the error is left out of it", longCmdId, 300,
         compact({{"data", tooLarge(longSize, 300)}, {"instance_id", 0}, {"instances_num", 1}, {"msg_type", "error"}}),
         longSize},
        {"a cmd_id above the limit alone: the reply is measured, not written", hugeCmdId, 300,
         compact({{"data", tooLarge(hugeSize, 300)}, {"instance_id", 0}, {"instances_num", 1}, {"msg_type", "error"}}),
         hugeSize},
    };
    for (const Case& c : cases) {
        const reply_body body = reply_body_of(c.reply, c.max);
        EXPECT_EQ(body.bytes, c.bytes) << c.name;
        EXPECT_EQ(body.refused_bytes, c.refused) << c.name;
    }
}
