// The station link: which bodies become uplinks or heartbeats, what is logged for the rest,
// and what goes out to the stations (heartbeat answers and downlinks, quiet mode).
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <stdexcept>

#include "binary_parser.h"
#include "clock.h"
#include "codec_test_support.h"
#include "json_man.h"

using codectest::capturedLog;
using codectest::fixture;

namespace {

// Drives JSONMan from both sides: parse takes raw bodies in, send_hb and send_dl push bodies out,
// and lambdas connected to its signals gather the results in one Outputs record. Each test runs on
// a new fixture, so both managers and the gathered results start empty, while the captured log is
// reached through a free function and has to be cleared by hand. Signals and log are checked side
// by side, because a body that yields no signal may have been either ignored or reported. The
// clock is fixed at this value, which reappears whole in time_saved and cut to seconds in the
// heartbeat answer.
constexpr qint64 kNowMs = 1700000123456;

// Entries stand in order of arrival. Uplinks and sent bodies may come from either manager, so a
// test that used both could not tell them apart here.
struct Outputs {
    QList<ultr> uplinks;
    QList<bs_model> heartbeats;
    QList<QPair<QByteArray, QByteArray>> sent; // body, routing key
};

class LinkTest : public ::testing::Test {
protected:
    // Only man has its heartbeat signal connected; a heartbeat parsed by quietMan would leave no
    // trace in out.
    void SetUp() override
    {
        capturedLog().clear();
        // Connecting to a lambda without a context object makes the call direct, so the result is
        // already in out when parse or send returns and no event loop is needed.
        QObject::connect(&man, &JSONMan::ul_ready, [this](ultr u) { out.uplinks << u; });
        QObject::connect(&man, &JSONMan::bs_ready, [this](bs_model b) { out.heartbeats << b; });
        QObject::connect(&man, &JSONMan::send_to_bs,
                         [this](QByteArray body, QByteArray key) { out.sent << qMakePair(body, key); });
        QObject::connect(&quietMan, &JSONMan::send_to_bs,
                         [this](QByteArray body, QByteArray key) { out.sent << qMakePair(body, key); });
        QObject::connect(&quietMan, &JSONMan::ul_ready, [this](ultr u) { out.uplinks << u; });
    }

    QStringList log() const { return capturedLog().messages(); }

    // Members are built in declaration order, so time is already fixed when the two managers below
    // are constructed.
    tarvex::FixedClockScope clock{kNowMs};
    JSONMan man{false};
    // The argument true is the quiet mode: nothing is sent, though bodies are still parsed.
    JSONMan quietMan{true};
    Outputs out;
};

// Builds equal downlinks on every call apart from the mark, so a test can send one and compute the
// expected body from another.
dltr sampleDownlink(bool binary)
{
    dltr dl;
    dl.power = 14.9f;
    dl.frequency = 446000000.7;
    dl.time_outdate = QDateTime::fromSecsSinceEpoch(1700000100, Qt::UTC);
    dl.phy = DL_DBPSK_400_PROT_D;
    dl.vantri_ver = 2;
    dl.priority = 3;
    // A reference into dl: the assignments below fill the downlink itself, which a copy of the
    // model would not do.
    ultr_model& m = dl.get_mutable_model();
    m.modem_id = 77;
    m.station_id = 9;
    m.payload = QByteArray::fromHex("0102030405060708");
    m.crc_internal = 0xBEEF;
    m.binary_mark = binary;
    return dl;
}

} // namespace

TEST_F(LinkTest, JsonBodiesThatAreNotForUsAreConsumedSilently)
{
    struct Case { const char* name; QByteArray body; };
    // These bodies are all valid JSON arrays or objects, which is why they end without a log line;
    // text that is not is tried as binary and reported. The array even holds an object that would
    // count as an uplink on its own.
    const Case cases[] = {
        {"array at the top level", "[1, 2, {\"msg_type\": \"msg_c\"}]"},
        {"the server's own heartbeat answer", "{\"msg_type\":\"hb\",\"s_time\":1,\"use_pb\":true}"},
        {"no msg_type", "{\"bs_id\": 5}"},
        {"msg_type not a string", "{\"msg_type\": 5}"},
        {"type prefix is case-sensitive", "{\"msg_type\": \"MSG_c\"}"},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that a line is blamed on the body that caused it. The lists in
        // out need no clearing, since a single entry already fails the test.
        capturedLog().clear();
        man.parse(c.body);
        EXPECT_TRUE(out.uplinks.isEmpty()) << c.name;
        EXPECT_TRUE(out.heartbeats.isEmpty()) << c.name;
        EXPECT_TRUE(log().isEmpty()) << c.name << ": " << log().join('|').toStdString();
    }
}

TEST_F(LinkTest, TypeOnlyUplinkGetsDefaults)
{
    man.parse("{\"msg_type\":\"msg_c\"}");
    // ASSERT rather than EXPECT: with an empty list the access to element 0 below must not be
    // reached.
    ASSERT_EQ(out.uplinks.size(), 1);
    const ultr& u = out.uplinks[0];
    EXPECT_EQ(u.delivery.sequence, 0u) << "no station-link delivery";
    EXPECT_FALSE(u.delivery.redelivered);
    const ultr_model& m = u.get_model();
    EXPECT_EQ(m.generation, 0u);
    EXPECT_EQ(m.phy, UL_DBPSK_50_PROT_C);
    // A missing detection time reads as the epoch, not as the current time; only time_saved comes
    // from the clock.
    EXPECT_EQ(m.time_detected.toMSecsSinceEpoch(), 0);
    EXPECT_EQ(m.time_saved.toMSecsSinceEpoch(), kNowMs);
    EXPECT_EQ(m.modem_id, 0u);
    EXPECT_EQ(m.station_id, 0u);
    EXPECT_TRUE(m.payload.isEmpty());
    EXPECT_FALSE(m.binary_mark);
    EXPECT_TRUE(log().isEmpty());
}

TEST_F(LinkTest, JsonHeartbeatIsHandedOn)
{
    man.parse("{\"msg_type\":\"beat_vantri_e\",\"bs_id\":31}");
    ASSERT_EQ(out.heartbeats.size(), 1);
    EXPECT_EQ(out.heartbeats[0].bs_id, 31u);
    EXPECT_FALSE(out.heartbeats[0].binary_mark);
}

TEST_F(LinkTest, BinaryUplinkAndHeartbeatAreDecoded)
{
    // Binary and JSON bodies go through the same parse call, which tells them apart by content.
    man.parse(fixture("ul_vantri_c.bin"));
    man.parse(fixture("hb_full.bin"));
    ASSERT_EQ(out.uplinks.size(), 1);
    EXPECT_TRUE(out.uplinks[0].get_model().binary_mark);
    EXPECT_EQ(out.uplinks[0].get_model().station_id, 7u);
    ASSERT_EQ(out.heartbeats.size(), 1);
    EXPECT_EQ(out.heartbeats[0].bs_id, 4001u);
    EXPECT_FALSE(out.heartbeats[0].binary_mark) << "heartbeats always clear the station's mark";
    EXPECT_TRUE(log().isEmpty()) << log().join('|').toStdString();
}

TEST_F(LinkTest, UndecodableBodiesAreLoggedAndDropped)
{
    const QString unparsable = QStringLiteral("Error: Can not parse message (from JSON/Binary): ");
    struct Case { const char* name; QByteArray body; QStringList lines; };
    // Two log lines mean the bytes could not be decoded at all; one line means they decoded but
    // the type and the content do not fit together. In the last case the size counts all 18 bytes,
    // while the quote stops after the 15 that precede the zero byte.
    const Case cases[] = {
        {"empty body: an empty ComplexMessage, neither payload nor heartbeat", QByteArray(),
         {unparsable}},
        {"heartbeat type with a payload", fixture("mismatch_hb_type_with_payload.bin"),
         {unparsable + QStringLiteral("\\x08\\x01\\x12\\x10\\x12\\x0Cmsg_vantri_c\\x18\\x01")}},
        {"payload type with a heartbeat", fixture("mismatch_pl_type_with_heartbeat.bin"),
         {unparsable + QStringLiteral("\\x1A\\x02\\x18\\x01")}},
        {"five bytes of garbage", QByteArray(5, 'n'),
         {QStringLiteral("Error: cannot parse from binary array, size= 5"), unparsable + QStringLiteral("nnnnn")}},
        {"a JSON scalar is not a JSON message", QByteArray("5"),
         {QStringLiteral("Error: cannot parse from binary array, size= 1"), unparsable + QStringLiteral("5")}},
        {"control bytes are escaped and the quote ends at the first zero byte",
         QByteArray("not json\x01\r\nline\0tail", 18),
         {QStringLiteral("Error: cannot parse from binary array, size= 18"),
          unparsable + QStringLiteral("not json\\x01\\x0D\\x0Aline")}},
    };
    for (const Case& c : cases) {
        capturedLog().clear();
        man.parse(c.body);
        EXPECT_TRUE(out.uplinks.isEmpty()) << c.name;
        EXPECT_TRUE(out.heartbeats.isEmpty()) << c.name;
        // The whole list is compared, so an extra line or a changed order fails too.
        EXPECT_EQ(log(), c.lines) << c.name << "\n got: " << log().join('\n').toStdString();
    }
}

TEST_F(LinkTest, TruncatedBinaryUplinkIsRejected)
{
    man.parse(fixture("truncated.bin"));
    EXPECT_TRUE(out.uplinks.isEmpty());
    const QStringList lines = log();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("Error: cannot parse from binary array, size= 76"));
    // Only the start of the quote is fixed here, so the remaining bytes of the fixture do not
    // matter.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Error: Can not parse message (from JSON/Binary): "
                                                   "\\x12K\\x08\\x01\\x12\\x0Cmsg_vantri_c\\x18\\x07 ")))
        << lines[1].toStdString();
}

TEST_F(LinkTest, LongBodiesAreQuotedUpToOneKibibyteWithTheirSize)
{
    man.parse(QByteArray(3000, 'n'));
    const QStringList lines = log();
    ASSERT_EQ(lines.size(), 2);
    // Of the 3000 bytes 1024 are quoted, and the suffix gives the full length, so a shortened
    // quote can be told from a complete one.
    EXPECT_EQ(lines[1], QStringLiteral("Error: Can not parse message (from JSON/Binary): ") + QString(1024, 'n') +
                            QStringLiteral("... (3000 bytes)"));
}

TEST_F(LinkTest, InvalidUtf8TextIsRejectedAndLibprotobufReportsIntoTheMainLog)
{
    man.parse(fixture("bad_utf8.bin"));
    EXPECT_TRUE(out.uplinks.isEmpty());
    const QStringList lines = log();
    // The library's own report comes first, then the size line, then the quoted body, which is
    // counted here but not compared.
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Error: libprotobuf "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("invalid UTF-8")));
    EXPECT_EQ(lines[1], QStringLiteral("Error: cannot parse from binary array, size= 6"));
}

TEST_F(LinkTest, ExceptionWhileHandingOnIsLoggedAsConversionFailure)
{
    // Connected after the recording lambda of SetUp and run directly inside parse, so the
    // exception reaches parse, which must log it and not let it escape to the caller.
    QObject::connect(&man, &JSONMan::ul_ready, [](ultr) { throw std::runtime_error("boom"); });
    man.parse("{\"msg_type\":\"msg_d\"}");
    EXPECT_EQ(log(), QStringList{QStringLiteral("Error: Can not convert message: {\"msg_type\":\"msg_d\"}")});
}

TEST_F(LinkTest, HeartbeatAnswer)
{
    man.send_hb(12);
    ASSERT_EQ(out.sent.size(), 1);
    EXPECT_EQ(out.sent[0].second, QByteArray("station_hb.12"));
    // 1700000123456 ms is cut to 1700000123 whole seconds. The station id appears only in the
    // routing key, not in the body.
    EXPECT_EQ(out.sent[0].first, QByteArray("{\"msg_type\":\"hb\",\"s_time\":1700000123,\"use_pb\":true}"));
}

TEST_F(LinkTest, DownlinkEncodingFollowsTheBinaryMark)
{
    man.send_dl(sampleDownlink(true));
    man.send_dl(sampleDownlink(false));
    ASSERT_EQ(out.sent.size(), 2);
    EXPECT_EQ(out.sent[0].second, QByteArray("station.9"));
    // The expected bytes come from the encoder itself, so this checks which encoding is chosen,
    // not the byte layout.
    EXPECT_EQ(out.sent[0].first, binary_parser::Parser::fromDL(sampleDownlink(true)));
    EXPECT_EQ(out.sent[1].second, QByteArray("station.9"));
    const QJsonDocument json = QJsonDocument::fromJson(out.sent[1].first);
    ASSERT_TRUE(json.isObject());
    EXPECT_EQ(out.sent[1].first, QJsonDocument(JSONMan::toJson(sampleDownlink(false))).toJson(QJsonDocument::Compact));
    EXPECT_FALSE(out.sent[1].first.contains('\n'));
    // The extra parentheses are needed: braces do not protect commas from the preprocessor, which
    // would split the list into several macro arguments.
    EXPECT_EQ(log(), (QStringList{QStringLiteral("Debug: send_to_bs bs: 9, id: 77, binary: 1"),
                                  QStringLiteral("Debug: send_to_bs bs: 9, id: 77, binary: 0")}));
}

// Quiet mode also drops the debug line that send_dl otherwise writes, hence the empty log after
// three calls.
TEST_F(LinkTest, QuietModeSendsNothingButStillDecodes)
{
    quietMan.send_hb(12);
    quietMan.send_dl(sampleDownlink(true));
    quietMan.send_dl(sampleDownlink(false));
    EXPECT_TRUE(out.sent.isEmpty());
    EXPECT_TRUE(log().isEmpty());
    quietMan.parse("{\"msg_type\":\"msg_vantri_d\"}");
    EXPECT_EQ(out.uplinks.size(), 1);
}
