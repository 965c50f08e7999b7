// An HTTP command reply as it is sent: the indented JSON text, measured before it is written
// and refused with "Reply too large" above HTTP_MAX_REPLY_BYTES, counted as sent, not compact;
// and the measure of an indented text made from a compact one, byte for byte what is written.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "command_reply.h"
#include "json_indented_text.h"
#include "reply_room.h"
#include "reply_size_limit.h"
#include "sent_reply.h"

#include <algorithm>

using namespace tarvex::http;

namespace {

// Sets the process's HTTP reply bound for a scope.
class ReplyBound {
public:
    explicit ReplyBound(qint64 bytes) { reply_size::set_http_max_reply_bytes(bytes); }
    ~ReplyBound() { reply_size::set_http_max_reply_bytes(0); }
};

// What the HTTP API sends for `reply`: converted where it was made, then on the HTTP thread.
QByteArray sent(const command_reply& reply)
{
    return sentBody(sentForm(reply));
}

QJsonArray rows(int n)
{
    QJsonArray a;
    for (int i = 0; i < n; ++i)
        a.append(QJsonObject{{"id", i}, {"name", QStringLiteral("device %1").arg(i)}, {"phys", QJsonArray{1, 2, 3}}});
    return a;
}

// A room of `bytes` that keeps the most it was asked to hold.
class RecordingRoom : public reply_room {
public:
    explicit RecordingRoom(qint64 bytes) : bytes_(bytes) {}
    qint64 left() const override { return bytes_; }
    bool hold(qint64 bytes) override
    {
        if (bytes > bytes_)
            return false;
        most = std::max(most, bytes);
        return true;
    }
    QString why_no_room() const override { return QStringLiteral("No room now"); }
    qint64 most = 0;

private:
    const qint64 bytes_;
};

} // namespace

TEST(IndentedJsonMeasure, CountsWhatIsWrittenByteForByte)
{
    const char* texts[] = {
        "{}", "[]", R"({"a":{}})", R"([[],{},[[]]])", R"({"a":"x\"}],:{[","b":[1,2,{"c":null}]})",
        R"([{"k":"\\"},{"k":"a\\\"b"}])", R"({"deep":[[[[[[[[1]]]]]]]]})", R"("text")", "12",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const QByteArray compact(text);
        const indented_json_measure measure = measureIndentedJson(compact);
        EXPECT_EQ(measure.bytes, indentedJson(compact).size());
        EXPECT_EQ(indentedJson(compact, measure), indentedJson(compact));
        const QJsonDocument document = QJsonDocument::fromJson(compact);
        if (!document.isNull()) {
            EXPECT_EQ(indentedJson(compact), document.toJson(QJsonDocument::Indented));
        }
    }
}

TEST(SentReply, IsTheIndentedTextBoundedByWhatIsSent)
{
    const QJsonDocument large(rows(100)); // more than a small document's values
    const QJsonDocument small(QJsonObject{{"message", "ok"}});
    const QByteArray largeIndented = large.toJson(QJsonDocument::Indented);
    const QByteArray smallIndented = small.toJson(QJsonDocument::Indented);
    const qint64 largeCompact = large.toJson(QJsonDocument::Compact).size();
    ASSERT_LT(largeCompact, largeIndented.size());
    struct Row {
        const char* name;
        command_reply reply;
        qint64 bound;
        QByteArray expected; // empty: refused
        qint64 refusedSize;
    };
    const Row rows[] = {
        {"a document within the bound", large, largeIndented.size(), largeIndented, 0},
        {"a document whose compact text fits but whose indented text does not", large, largeIndented.size() - 1, {},
         largeIndented.size()},
        {"a written reply within the bound", command_reply::written(large.toJson(QJsonDocument::Compact)),
         largeIndented.size(), largeIndented, 0},
        {"a written reply above it, as large as compact", command_reply::written(large.toJson(QJsonDocument::Compact)),
         largeCompact, {}, largeIndented.size()},
        {"a small document within it", small, smallIndented.size(), smallIndented, 0},
        {"a small document above it", small, smallIndented.size() - 1, {}, smallIndented.size()},
        {"a null document: an empty body", command_reply(), 1, QByteArray(), -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReplyBound bound(row.bound);
        if (row.refusedSize == 0 || row.refusedSize == -1) {
            EXPECT_EQ(sent(row.reply), row.expected);
            continue;
        }
        try {
            sent(row.reply);
            ADD_FAILURE() << "not refused";
        } catch (const std::exception& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()),
                      QStringLiteral("Reply too large: %1 bytes as sent, above the maximum reply size of %2 bytes; "
                                     "ask for less")
                          .arg(row.refusedSize)
                          .arg(row.bound));
        }
    }
}

TEST(SentReply, HoldsRoomForAllItKeepsWhileItsSentFormIsMade)
{
    const QJsonDocument document(rows(2000)); // above what always has room
    const QByteArray compact = document.toJson(QJsonDocument::Compact);
    const qint64 indented = document.toJson(QJsonDocument::Indented).size();
    const qint64 head = reply_size::kEnvelopeBytes;
    ASSERT_GT(compact.size(), reply_room::kAlwaysFits);
    struct Row {
        const char* name;
        command_reply reply;
        qint64 held; // the indented text, the compact one, a document's own form
    };
    const Row rows[] = {
        {"a written reply: its indented text and the compact one it is made from",
         command_reply::written(compact), indented + compact.size() + head},
        {"a document: its own form too", document,
         indented + compact.size() + command_reply::kDocumentBytesPerCompactByte * compact.size() + head},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingRoom room(row.held);
        EXPECT_EQ(sentForm(row.reply, &room).sentBytes().size(), indented);
        EXPECT_EQ(room.most, row.held);
        RecordingRoom tooSmall(row.held - 1);
        EXPECT_THROW(sentForm(row.reply, &tooSmall), reply_room_full);
    }
}
