// A reply as it is published: itself while it fits, else the error "Reply too large" with its
// cmd_id and instance keys, without the cmd_id when that is what does not fit.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "reply_body.h"

namespace {

// Checks the two forms of reply_body_of, which turns a reply into the bytes to publish, or into a
// short error when the reply is above the maximum size. The first test fixes the result byte by
// byte for replies around the limit and for cmd_ids too long to keep. The second takes the form
// for a whole reply as its measure and requires the form for an envelope with data already written
// to give the same. Sizes are those of compact JSON, in bytes and not characters.
QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The first number is the size of the reply that was refused, not of the error sent in its place.
QString tooLarge(qint64 bytes, qint64 max)
{
    return QStringLiteral("Reply too large: %1 bytes, above the maximum message size of %2 bytes; ask for less")
        .arg(bytes)
        .arg(max);
}

} // namespace

TEST(ReplyBody, FitsOrIsReplacedByTheError)
{
    // Comes to 381 bytes when written, so it passes with a limit of 381 and is replaced with one
    // of 380.
    const QJsonObject reply{{"cmd_id", "42"}, {"data", QString(300, 'x')}, {"instance_id", 1}, {"instances_num", 2},
                            {"msg_type", "response"}};
    const qint64 size = compact(reply).size();
    // Has no instance keys, and its replacement must not gain any: the error takes over those the
    // reply had and adds none.
    const QJsonObject dispatchError{{"cmd_id", "7"}, {"data", QString(300, 'y')}, {"msg_type", "error"}};
    const qint64 dispatchSize = compact(dispatchError).size();
    // Character 1 is written in JSON as a six-byte escape, so these 300 characters take 1800
    // bytes. A length counted in characters would be far too small.
    const QJsonObject hugeCmdId{{"cmd_id", QString(300, QChar(1))}, {"data", "x"}, {"instance_id", 0},
                                {"instances_num", 1}, {"msg_type", "response"}};
    const qint64 hugeSize = compact(hugeCmdId).size();
    // Alone in an object this cmd_id takes 263 bytes, within the limit of 300. The error text adds
    // 85 more, so the two do not fit together and the cmd_id is dropped, which leaves an error of
    // 149 bytes.
    const QJsonObject longCmdId{{"cmd_id", QString(250, 'a')}, {"data", "x"}, {"instance_id", 0},
                                {"instances_num", 1}, {"msg_type", "response"}};
    const qint64 longSize = compact(longCmdId).size();
    struct Case {
        const char* name;
        QJsonObject reply;
        qint64 max;
        QByteArray bytes;
        // Zero when the reply goes out as it is, otherwise the full size that did not fit.
        qint64 refused;
    };
    // The limit itself is still allowed. Expected bytes are built key by key, so a replacement
    // that loses an instance key or keeps a cmd_id it should drop fails the comparison.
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

// A command's envelope is written on the pool thread around the data the command already
// wrote: the bytes, and the error in their place, are those of the whole reply.
TEST(ReplyBody, TheEnvelopeAroundWrittenDataIsTheWholeReply)
{
    // Values whose written form is easy to get wrong: a negative fraction, an empty array, a quote
    // inside a key, a letter outside ASCII and a newline. Data written beforehand must carry the
    // same escapes as data written with the whole reply.
    const QJsonArray rows{QJsonObject{{"a", -101.5}, {"b", QJsonArray()}}, QJsonObject{{"k\"ey", "\u00e9\n"}}};
    struct Case {
        const char* name;
        QJsonObject envelope;
        QJsonValue data;
        qint64 max;
    };
    // The envelope has no "data" key. Keys are written sorted, so the data belongs between cmd_id
    // and instance_id; adding it at the end would give different bytes.
    const QJsonObject envelope{{"cmd_id", "42"}, {"instance_id", 1}, {"instances_num", 2}, {"msg_type", "response"}};
    QJsonObject whole = envelope;
    whole.insert("data", rows);
    // Measured with the data in place, so that the limit can be set exactly at the whole reply and
    // one byte below it.
    const qint64 wholeSize = compact(whole).size();
    const Case cases[] = {
        {"array data that fits", envelope, rows, 1000},
        {"object data that fits", envelope, QJsonObject{{"modems", 3}}, 1000},
        {"empty data", envelope, QJsonObject(), 1000},
        {"one byte over", envelope, rows, wholeSize - 1},
        {"exactly the limit", envelope, rows, wholeSize},
        {"a cmd_id that fits alone but not with the error",
         {{"cmd_id", QString(250, 'a')}, {"instance_id", 0}, {"instances_num", 1}, {"msg_type", "response"}}, rows, 300},
        {"a cmd_id above the limit alone",
         {{"cmd_id", QString(300, QChar(1))}, {"instance_id", 0}, {"instances_num", 1}, {"msg_type", "response"}}, rows,
         300},
    };
    for (const Case& c : cases) {
        QJsonObject whole = c.envelope;
        whole.insert("data", c.data);
        // QJsonDocument takes only an array or an object at the top, hence the two branches; empty
        // data is still written, as "{}".
        const QByteArray data = c.data.isArray() ? QJsonDocument(c.data.toArray()).toJson(QJsonDocument::Compact)
                                                 : QJsonDocument(c.data.toObject()).toJson(QJsonDocument::Compact);
        // The expected result comes from the whole-reply form under the same limit, so sizes and
        // error texts need not be spelled out here; the test above covers them.
        const reply_body expected = reply_body_of(whole, c.max);
        const reply_body body = reply_body_of(c.envelope, data, c.max);
        EXPECT_EQ(body.bytes, expected.bytes) << c.name;
        EXPECT_EQ(body.refused_bytes, expected.refused_bytes) << c.name;
    }
}
