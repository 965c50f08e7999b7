// The downlink message: the same eighteen values in JSON and as a protocol-buffer Ack,
// checksum bytes for newer revisions, and the placeholder handling.
#include <QJsonDocument>
#include <gtest/gtest.h>

#include "ack.pb.h"
#include "binary_parser.h"
#include "codec_test_support.h"
#include "json_man.h"

using codectest::capturedLog;
using codectest::fixture;

namespace {

// The downlink of the committed Ack fixture (made by protoc from text).
dltr fixtureDownlink()
{
    dltr dl;
    dl.power = 14.9f;
    // Conversion to a whole number cuts the fraction off: this gives 446000000 and the power above
    // gives 14, where rounding would give 446000001 and 15.
    dl.frequency = 446000000.7;
    dl.time_outdate = QDateTime::fromSecsSinceEpoch(1700000100, Qt::UTC);
    dl.phy = DL_DBPSK_400_PROT_D;
    dl.vantri_ver = 2;
    dl.priority = 3;
    ultr_model& m = dl.get_mutable_model();
    // 2^31 is one more than a signed 32-bit integer can hold, so JSON shows it as -2147483648
    // while the Ack keeps it unsigned.
    m.modem_id = 2147483648u;
    m.f_system = true;
    m.f_ack = true;
    // 37 is 32 + 5, and both encodings are expected to carry 5.
    m.iterator = 37;
    m.payload = QByteArray::fromHex("0102030405060708");
    // Only the low 16 bits reach the payload: 0xBEEF is appended as EF BE, and 0x1234 appears
    // nowhere in the output.
    m.crc_internal = 0x1234BEEF;
    m.preambula = 0xDEADBEEF;
    return dl;
}

// Varies nothing but version and placeholder, so differences between cases come from those two
// alone.
dltr withPlaceholder(qint32 ver, const QString& placeholder)
{
    dltr dl = fixtureDownlink();
    dl.vantri_ver = ver;
    dl.placeholder = placeholder;
    return dl;
}

binary_struct::Ack decodeAck(const QByteArray& bytes)
{
    binary_struct::Ack ack;
    // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and so cannot be
    // used in a function that returns an Ack. After a failed parse the caller still goes on to its
    // own checks.
    EXPECT_TRUE(ack.ParseFromArray(bytes.constData(), bytes.size()));
    return ack;
}

} // namespace

TEST(Downlink, AckMatchesTheIndependentEncoderByteForByte)
{
    EXPECT_EQ(binary_parser::Parser::fromDL(fixtureDownlink()).toHex(), fixture("ack_v2.bin").toHex());
}

TEST(Downlink, JsonCarriesTheSameValues)
{
    const QJsonObject o = JSONMan::toJson(fixtureDownlink());
    // Whole objects are compared, so an extra or missing key fails just like a wrong value. Flags
    // are expected as 1 and 0, not as JSON booleans.
    const QJsonObject expected = QJsonDocument::fromJson(R"({"modem_id":-2147483648,"frequency":446000000,
        "time_outdate":1700000100,"signal_strength":14,"payload":"0102030405060708EFBE","f_system":1,"f_ack":1,
        "f_multi":0,"phy":"DL_DBPSK_400_PROT_D","type":0,"iterator":5,"vantri_ver":2,"priority":3,
        "placeholder":"[]","crypto_iter":0,"crypto_mic":0,"crypto_flags":0,"preambula":-559038737})").object();
    EXPECT_EQ(o, expected) << QJsonDocument(o).toJson().toStdString();
}

TEST(Downlink, PayloadAndPlaceholderCases)
{
    struct Case { const char* name; dltr dl; const char* payload; const char* placeholder; };
    // In "2,[TIME|10800]" the number is a byte offset, and for version 1 the text after the comma
    // replaces four bytes, or eight hex digits: 0102, the text, then 0708. With eight payload
    // bytes the last offset that fits is 4, since offset 5 would need a ninth byte.
    const Case cases[] = {
        {"version 2, no placeholder: CRC bytes low first, empty brackets", withPlaceholder(2, ""),
         "0102030405060708EFBE", "[]"},
        {"version 1: no CRC bytes, no placeholder", withPlaceholder(1, ""), "0102030405060708", ""},
        {"version 1 time placeholder spliced over bytes 2..5", withPlaceholder(1, "2,[TIME|10800]"),
         "0102[TIME|10800]0708", ""},
        {"version 0 time placeholder at offset 4 (the last four bytes)", withPlaceholder(0, "4,[TIME|0]"),
         "01020304[TIME|0]", ""},
        {"version 2 time placeholder: payload unchanged, text in brackets", withPlaceholder(2, "2,[TIME|10800]"),
         "0102030405060708EFBE", "[[TIME|10800]]"},
        {"version 2 other placeholder kept whole", withPlaceholder(2, "3,ABC"), "0102030405060708EFBE", "[3,ABC]"},
        {"version 1 other placeholder: nothing sent", withPlaceholder(1, "3,ABC"), "0102030405060708", ""},
        {"version 1 time offset that is no number counts as 0", withPlaceholder(1, "x,TIME"),
         "TIME05060708", ""},
        {"version 1 time offset past the payload: payload unchanged", withPlaceholder(1, "5,[TIME|0]"),
         "0102030405060708", ""},
        {"version 1 negative time offset: payload unchanged", withPlaceholder(1, "-1,[TIME|0]"),
         "0102030405060708", ""},
        {"negative version counts as a large unsigned one", withPlaceholder(-1, ""), "0102030405060708EFBE", "[]"},
    };
    for (const Case& c : cases) {
        // The cases share the checks below, so a failure can be told apart only by this name.
        SCOPED_TRACE(c.name);
        const QJsonObject o = JSONMan::toJson(c.dl);
        EXPECT_EQ(o.value("payload").toString(), QLatin1String(c.payload));
        EXPECT_EQ(o.value("placeholder").toString(), QLatin1String(c.placeholder));
        const binary_struct::Ack ack = decodeAck(binary_parser::Parser::fromDL(c.dl));
        EXPECT_EQ(ack.payload(), c.payload);
        EXPECT_EQ(ack.placeholder(), c.placeholder);
    }
}

TEST(Downlink, PlaceholderOutsideThePayloadIsLogged)
{
    // The check below compares the complete list of messages, so one left over from an earlier
    // test would make it fail.
    capturedLog().clear();
    JSONMan::toJson(withPlaceholder(1, "5,[TIME|0]"));
    EXPECT_EQ(capturedLog().messages(),
              QStringList{"Debug: Placeholder offset 5 is outside the 8-byte payload of modem 2147483648; "
                          "payload sent unchanged"});
}

TEST(Downlink, NumbersAndNames)
{
    dltr dl = fixtureDownlink();
    dl.phy = static_cast<vantri_phy_channel_t>(7);
    // A negative value separates cutting toward zero from rounding down: -868000000, not
    // -868000001.
    dl.frequency = -868000000.9;
    dl.power = -3.7f;
    dl.get_mutable_model().crypto_flags = 0xFFFFFFFF;
    dl.get_mutable_model().crypto_iter = 1048575;
    dl.get_mutable_model().f_multi = true;

    const QJsonObject o = JSONMan::toJson(dl);
    EXPECT_EQ(o.value("phy").toString(), QStringLiteral("UNKNOWN"));
    // QJsonValue::toInt returns 0 for a number with a fraction, so this also shows that the
    // fraction was gone before the value was stored.
    EXPECT_EQ(o.value("frequency").toInt(), -868000000);
    EXPECT_EQ(o.value("signal_strength").toInt(), -3);
    EXPECT_EQ(o.value("crypto_flags").toInt(), -1);
    EXPECT_EQ(o.value("crypto_iter").toInt(), 1048575);
    EXPECT_EQ(o.value("f_multi").toInt(), 1);

    const binary_struct::Ack ack = decodeAck(binary_parser::Parser::fromDL(dl));
    EXPECT_EQ(ack.phy(), "UNKNOWN");
    EXPECT_EQ(ack.modem_id(), 2147483648u);
    EXPECT_EQ(ack.frequency(), -868000000);
    EXPECT_EQ(ack.crypto_flags(), -1);
    EXPECT_EQ(ack.iterator(), 5u);
    EXPECT_EQ(ack.type(), 0);
}

TEST(Downlink, NeverSetExpiryIsZero)
{
    dltr dl;
    // The default of -1 tells a missing key from a stored 0.
    EXPECT_EQ(JSONMan::toJson(dl).value("time_outdate").toInt(-1), 0);
    EXPECT_FALSE(binary_parser::Parser::fromDL(dl).isNull());
}
