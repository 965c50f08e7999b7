// The spectrum exchange's texts: reading a client's subscription, the request to the station,
// the frame layout, the 5-bit unpacking and the "updateSpectrum" push.
#include "spectrum_frame.h"
#include "spectrum_subscription.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

QByteArray frameWith(quint8 constant, const QByteArray& noiseLe, const QByteArray& samples)
{
    // The layout parse() expects: four bytes it does not report, the constant at offset 4, the
    // float32 noise at offsets 5 to 8, and the samples from offset 9 on. The cast to char appends
    // one byte, so 255 goes in as ff.
    return QByteArray::fromHex("deadbeef") + char(constant) + noiseLe + samples;
}

spectrum_subscription subscribed(const char* json)
{
    QString error;
    const auto s = spectrum_subscription::fromClientMessage(QString::fromUtf8(json), &error);
    EXPECT_TRUE(s.has_value()) << json << ": " << error.toStdString();
    // A refused text has already failed the test above. The default subscription lets the caller
    // go on without reading an empty optional.
    return s.value_or(spectrum_subscription{});
}

} // namespace

TEST(SpectrumFrame, HeadAndSamples)
{
    // -97.3 as float32, little-endian.
    const auto f = spectrum_frame::parse(frameWith(42, QByteArray::fromHex("9a99c2c2"), QByteArray::fromHex("0102ff")));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->constant, 42);
    EXPECT_EQ(f->noise, -97.3f);
    EXPECT_EQ(f->samples, QByteArray::fromHex("0102ff"));

    // A head of nine bytes with no samples is a whole frame. The constant ff has to come back as
    // 255, not as -1, and 0000803f is 1.0f (0x3f800000) in little-endian order.
    const auto headOnly = spectrum_frame::parse(frameWith(255, QByteArray::fromHex("0000803f"), {}));
    ASSERT_TRUE(headOnly);
    EXPECT_EQ(headOnly->constant, 255);
    EXPECT_EQ(headOnly->noise, 1.0f);
    EXPECT_TRUE(headOnly->samples.isEmpty());

    // Eight bytes is the longest text that is still too short, one less than the head.
    for (int size : {0, 1, 5, 8})
        EXPECT_FALSE(spectrum_frame::parse(QByteArray(size, '\x01'))) << size << " bytes";
}

TEST(SpectrumFrame, FiveBitUnpacking)
{
    // Five packed bytes form a little-endian 40-bit number, read as eight 5-bit fields from the
    // most significant down: a6 90 21 02 f8 is 0xf8022190a6, whose top five bits are 31. The
    // expected bytes are each value times 255 / 31, rounded down: 3 gives 24 (0x18), and 16 gives
    // 131, where rounding to nearest would give 132. A short last group is filled up with zero
    // bytes and still yields eight samples.
    struct Case {
        const char* name;
        QByteArray packed;
        QByteArray unpacked;
    } cases[] = {
        // 5-bit values 31, 0, 1, 2, 3, 4, 5, 6.
        {"one group", QByteArray::fromHex("a6902102f8"), QByteArray::fromHex("ff00081018202931")},
        {"nothing", {}, {}},
        {"all ones", QByteArray::fromHex("ffffffffff"), QByteArray::fromHex("ffffffffffffffff")},
        // The last field is the least significant: 16 -> 131.
        {"sixteen", QByteArray::fromHex("1000000000"), QByteArray::fromHex("0000000000000083")},
        // Seven bytes: the second group (01 80 00 00 00 once completed) is V = 0x8001, whose
        // fields 5 and 8 hold 1 -> 8.
        {"short last group", QByteArray::fromHex("a6902102f80180"),
         QByteArray::fromHex("ff00081018202931" "0000000008000008")},
        // One byte ff: V = 0xff, the last two fields 7 -> 57 and 31 -> 255.
        {"one byte", QByteArray::fromHex("ff"), QByteArray::fromHex("00000000000039ff")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unpack5bitSamples(c.packed).toHex(), c.unpacked.toHex()) << c.name;
}

TEST(SpectrumSubscription, ReadsWhatClientsSend)
{
    // `request` reads get/fps/points/bits/widthkhz, and a field that is absent or null shows its
    // default: 1, 1, 8 and 1. The routing key keeps the station as the client wrote it, while
    // `stationId` is 0 when that text is no number or does not fit an int32: 4000000000 is above
    // 2147483647, so only the key carries it.
    struct Case {
        const char* name;
        const char* message;
        QByteArray routingKey;
        const char* request;
        int stationId;
    } cases[] = {
        {"all fields", R"({"subscribe":{"station":"77","fps":25,"points":1024,"bits":5,"widthkhz":200}})",
         "station_cmd.77", "get/25/1024/5/200", 77},
        {"empty subscribe", R"({"subscribe":{}})", "station_cmd.", "get/1/1/8/1", 0},
        {"subscribe not an object", R"({"subscribe":7})", "station_cmd.", "get/1/1/8/1", 0},
        {"integer station", R"({"subscribe":{"station":123456789}})", "station_cmd.123456789", "get/1/1/8/1",
         123456789},
        {"station beyond int32", R"({"subscribe":{"station":4000000000}})", "station_cmd.4000000000", "get/1/1/8/1", 0},
        {"text station not a number", R"({"subscribe":{"station":"north-7"}})", "station_cmd.north-7", "get/1/1/8/1",
         0},
        {"UTF-8 station", "{\"subscribe\":{\"station\":\"s\xc3\xbc\xc3\xb0\"}}", "station_cmd.s\xc3\xbc\xc3\xb0",
         "get/1/1/8/1", 0},
        {"numbers as texts", R"({"subscribe":{"fps":"10","points":"2048"}})", "station_cmd.", "get/10/2048/8/1", 0},
        {"null keeps defaults", R"({"subscribe":{"fps":null,"station":null}})", "station_cmd.", "get/1/1/8/1", 0},
        {"largest unsigned", R"({"subscribe":{"points":4294967295}})", "station_cmd.", "get/1/4294967295/8/1", 0},
        {"other keys play no part", R"({"subscribe":{"colour":"red"},"extra":[1]})", "station_cmd.", "get/1/1/8/1", 0},
    };
    for (const Case& c : cases) {
        const spectrum_subscription s = subscribed(c.message);
        EXPECT_EQ(s.routingKey(), c.routingKey) << c.name;
        // The body is compared byte for byte, so the order of its keys counts too. The braces in
        // both arguments must come through unchanged.
        EXPECT_EQ(s.requestBody(QStringLiteral("{id}"), QStringLiteral("wss_{me}")),
                  QByteArray(R"({"cmd_id":"{id}","msg_type":"spectrum","request":")") + c.request +
                      R"(","sender":"wss_{me}"})")
            << c.name;
        EXPECT_EQ(s.stationId(), c.stationId) << c.name;
    }
}

// A subscription is read by the reader of every request, and refused in its words.
TEST(SpectrumSubscription, IsRefusedInTheRequestReadersWords)
{
    // In the first row the repeated key is reported, not the object given as its second value.
    // 1e400 lies beyond the largest double, about 1.8e308, and the last message lacks its closing
    // braces.
    const struct {
        const char* message;
        const char* error;
    } rows[] = {
        {R"({"subscribe":{"fps":1,"fps":{}}})", "\"fps\" in \"subscribe\" is given more than once"},
        {R"({"subscribe":{},"subscribe":{"station":1}})", "\"subscribe\" is given more than once"},
        {R"({"subscribe":{"station":1,"points":1e400}})",
         "\"points\" in \"subscribe\" is a number out of a double's range"},
        {R"({"subscribe":{"station":1,"points":2)", "message is not a JSON object"},
    };
    for (const auto& row : rows) {
        QString error;
        EXPECT_FALSE(spectrum_subscription::fromClientMessage(QString::fromUtf8(row.message), &error)) << row.message;
        EXPECT_EQ(error, QString::fromUtf8(row.error)) << row.message;
    }
}

TEST(SpectrumSubscription, RefusesWhatIsNoSubscription)
{
    // 4294967296 is 2^32, one more than the largest number accepted, and would become 0 if cut to
    // 32 bits. The station of 244 characters makes a routing key of 12 + 244 = 256 bytes. The
    // "pad" key has no meaning of its own, so its row is about the message's size alone.
    struct Case {
        const char* name;
        QString message;
    } cases[] = {
        {"not JSON", QStringLiteral("subscribe please")},
        {"an array", QStringLiteral("[{\"subscribe\":{}}]")},
        {"no subscribe key", QStringLiteral("{\"unsubscribe\":{}}")},
        {"negative fps", QStringLiteral(R"({"subscribe":{"fps":-1}})")},
        {"fractional points", QStringLiteral(R"({"subscribe":{"points":2.5}})")},
        {"bits beyond 32 bits", QStringLiteral(R"({"subscribe":{"bits":4294967296}})")},
        {"widthkhz as a word", QStringLiteral(R"({"subscribe":{"widthkhz":"wide"}})")},
        {"station as a boolean", QStringLiteral(R"({"subscribe":{"station":true}})")},
        {"station as a fraction", QStringLiteral(R"({"subscribe":{"station":1.5}})")},
        {"station too long for a routing key", QStringLiteral(R"({"subscribe":{"station":"%1"}})").arg(QString(244, 'x'))},
        {"repeated key", QStringLiteral(R"({"subscribe":{"fps":1,"fps":{}}})")},
        {"oversized", QStringLiteral(R"({"subscribe":{"pad":"%1"}})").arg(QString(70000, 'p'))},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(spectrum_subscription::fromClientMessage(c.message, &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
    // The longest station that fits: 12 + 243 = 255 bytes.
    QString error;
    const auto longest = spectrum_subscription::fromClientMessage(
        QStringLiteral(R"({"subscribe":{"station":"%1"}})").arg(QString(243, 'x')), &error);
    // Stops here on a refusal, since the next line reads the optional. Together with the
    // 244-character row above, this pins the limit from both sides.
    ASSERT_TRUE(longest) << error.toStdString();
    EXPECT_EQ(longest->routingKey().size(), 255);
}

TEST(SpectrumSubscription, PushOfOneFrame)
{
    const QByteArray noise = QByteArray::fromHex("9a99c2c2"); // -97.3f
    // Only bits = 5 has the samples unpacked; 7 and the default 8 send them on as they came.
    // "length" is the subscription's points even when there are no samples at all. The noise is a
    // float widened to double, so the nearest float to -97.3 is printed as -97.30000305175781.
    struct Case {
        const char* name;
        const char* subscription;
        QByteArray samples;
        QByteArray expected;
    } cases[] = {
        {"8-bit samples pass through", R"({"subscribe":{"station":"77","points":1024,"widthkhz":200}})",
         QByteArray::fromHex("0102ff"),
         R"({"updateSpectrum":{"const":42,"length":1024,"noise":-97.30000305175781,"spectrum_hex":"0102ff",)"
         R"("station_id":77,"widthkhz":200}})"},
        {"5-bit samples unpacked", R"({"subscribe":{"station":12,"bits":5,"points":8}})", QByteArray::fromHex("a6902102f8"),
         R"({"updateSpectrum":{"const":42,"length":8,"noise":-97.30000305175781,"spectrum_hex":"ff00081018202931",)"
         R"("station_id":12,"widthkhz":1}})"},
        {"7-bit samples pass through", R"({"subscribe":{"bits":7}})", QByteArray::fromHex("a6902102f8"),
         R"({"updateSpectrum":{"const":42,"length":1,"noise":-97.30000305175781,"spectrum_hex":"a6902102f8",)"
         R"("station_id":0,"widthkhz":1}})"},
        {"length echoes points, not the sample count", R"({"subscribe":{"points":3}})", QByteArray(),
         R"({"updateSpectrum":{"const":42,"length":3,"noise":-97.30000305175781,"spectrum_hex":"",)"
         R"("station_id":0,"widthkhz":1}})"},
    };
    for (const Case& c : cases) {
        const auto frame = spectrum_frame::parse(frameWith(42, noise, c.samples));
        // The frame is dereferenced on the next line, so a failed parse ends the whole test and
        // leaves the later rows unchecked.
        ASSERT_TRUE(frame) << c.name;
        EXPECT_EQ(subscribed(c.subscription).push(*frame), c.expected) << c.name;
    }
}
