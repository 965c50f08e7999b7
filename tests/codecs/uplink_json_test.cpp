// Uplink JSON of the stations (raw "msg_vantri_*" and named "msg_*" forms) and the reading
// rules every JSON key follows.
#include <QJsonDocument>
#include <functional>
#include <gtest/gtest.h>

#include "clock.h"
#include "json_man.h"
#include "json_read.h"

namespace {

// Runs literal JSON through JSONMan::fromJson and checks the resulting ultr_model, then tests the
// small codec_json readers on their own. The type name selects the form and the generation, and
// with them the keys that are read: bs_id, phy and packed flags in the raw form, station_id,
// ul_phy and separate flag keys in the named one. Input of a wrong type does not raise an error
// but falls back to a default, so many cases assert a zero. This helper skips the binary route and
// the signals.
ultr_model decode(const char* json)
{
    return JSONMan::fromJson<ultr_model>(QJsonDocument::fromJson(QByteArray(json)).object());
}

} // namespace

TEST(UplinkJson, RawForm)
{
    // Needed for time_saved, which is taken from the clock and not from the JSON; the scope has to
    // stay alive while decode runs.
    tarvex::FixedClockScope clock(1700000000000);
    const ultr_model m = decode(R"({"msg_type":"msg_vantri_d","bs_id":7,"modem_id":11259375,"phy":21,
        "flags":229,"payload":"0102030405060708","freq_channel":868800,"crc_internal":4660,
        "crc_external":99,"signal_rssi":-118.25,"signal_snr":14.5,"time_detected":1.5})");
    EXPECT_EQ(m.generation, 1u);
    EXPECT_EQ(m.station_id, 7u);
    EXPECT_EQ(m.modem_id, 11259375u);
    EXPECT_EQ(m.phy, UL_DBPSK_50_PROT_D);
    // The flags value 229 is 128 + 64 + 32 + 5: the three high bits set the three booleans and the
    // rest is the iterator 5.
    EXPECT_TRUE(m.f_system);
    EXPECT_TRUE(m.f_ack);
    EXPECT_TRUE(m.f_multi);
    EXPECT_EQ(m.iterator, 5u);
    EXPECT_EQ(m.payload, QByteArray::fromHex("0102030405060708"));
    EXPECT_EQ(m.freq, 868800);
    EXPECT_EQ(m.crc_internal, 4660u);
    EXPECT_EQ(m.crc_external, 0u) << "the raw form carries no external CRC";
    EXPECT_FLOAT_EQ(m.rssi, -118.25f);
    EXPECT_FLOAT_EQ(m.snr, 14.5f);
    // Seconds with a fraction are turned into milliseconds, so 1.5 becomes 1500.
    EXPECT_EQ(m.time_detected.toMSecsSinceEpoch(), 1500);
    EXPECT_EQ(m.time_saved.toMSecsSinceEpoch(), 1700000000000);
    EXPECT_EQ(m.crypto_flags, 0u);
    EXPECT_FALSE(m.binary_mark);
    EXPECT_EQ(m.type, static_cast<EntryType>(0));
}

TEST(UplinkJson, NamedForm)
{
    const ultr_model m = decode(R"({"msg_type":"msg_d","station_id":8,"modem_id":5,"ul_phy":"UL_DBPSK_400_PROT_D",
        "f_system":0,"f_ack":2,"f_multi":1,"iterator":37,"crc_external":77,"payload":"ff"})");
    EXPECT_EQ(m.generation, 1u);
    EXPECT_EQ(m.station_id, 8u);
    EXPECT_EQ(m.phy, UL_DBPSK_400_PROT_D);
    EXPECT_FALSE(m.f_system);
    // The input is 2, so a flag is true for any non-zero number, not just for 1.
    EXPECT_TRUE(m.f_ack);
    EXPECT_TRUE(m.f_multi);
    // 37 needs six bits, more than the five that remain beside the three flags in the raw form's
    // packed byte.
    EXPECT_EQ(m.iterator, 37u) << "the named form takes the iterator whole";
    EXPECT_EQ(m.crc_external, 77u);
    EXPECT_EQ(m.payload, QByteArray("\xff", 1));
}

TEST(UplinkJson, Cases)
{
    using Check = std::function<void(const ultr_model&)>;
    // Each case carries its own check, so it names only the fields that its input is about.
    struct Case { const char* name; const char* json; Check check; };
    const Case cases[] = {
        {"raw E keeps the low 8 bits of flags; header bits cleared",
         R"({"msg_type":"msg_vantri_e","flags":300,"crypto_iter":12,"crypto_mic":99})",
         [](const ultr_model& m) {
             EXPECT_EQ(m.generation, 2u);
             // 300 - 256 = 44, the low eight bits.
             EXPECT_EQ(m.crypto_flags, 44u);
             EXPECT_EQ(m.crypto_iter, 12u);
             EXPECT_EQ(m.crypto_mic, 99u);
             EXPECT_FALSE(m.f_system || m.f_ack || m.f_multi);
             // Had the flags been unpacked as in the other raw forms, 44 = 32 + 12 would have left
             // the iterator at 12.
             EXPECT_EQ(m.iterator, 0u);
         }},
        {"named E keeps the whole crypto_flags",
         R"({"msg_type":"msg_e","crypto_flags":300,"f_ack":1,"iterator":3})",
         [](const ultr_model& m) {
             EXPECT_EQ(m.generation, 2u);
             EXPECT_EQ(m.crypto_flags, 300u);
             // The input does hold f_ack 1 and iterator 3, so generation 2 clears the header
             // fields even when their keys are present.
             EXPECT_FALSE(m.f_ack);
             EXPECT_EQ(m.iterator, 0u);
         }},
        {"raw C does not read the crypto keys",
         R"({"msg_type":"msg_vantri_c","flags":1,"crypto_iter":12})",
         [](const ultr_model& m) {
             EXPECT_EQ(m.generation, 0u);
             EXPECT_EQ(m.iterator, 1u);
             // The key is in the input with 12, so the 0 shows that it was skipped for this
             // generation.
             EXPECT_EQ(m.crypto_iter, 0u);
         }},
        {"modem id as a string of digits reads 0", R"({"msg_type":"msg_c","modem_id":"1234"})",
         [](const ultr_model& m) { EXPECT_EQ(m.modem_id, 0u); }},
        {"modem id above 2^31-1 reads 0", R"({"msg_type":"msg_c","modem_id":2147483648})",
         [](const ultr_model& m) { EXPECT_EQ(m.modem_id, 0u); }},
        {"modem id -2147483648 is the unsigned 2147483648", R"({"msg_type":"msg_c","modem_id":-2147483648})",
         [](const ultr_model& m) { EXPECT_EQ(m.modem_id, 2147483648u); }},
        {"fractional integer reads 0", R"({"msg_type":"msg_vantri_c","bs_id":7.5})",
         [](const ultr_model& m) { EXPECT_EQ(m.station_id, 0u); }},
        {"boolean flag reads false", R"({"msg_type":"msg_c","f_ack":true})",
         [](const ultr_model& m) { EXPECT_FALSE(m.f_ack); }},
        {"named without ul_phy gets phy 20", R"({"msg_type":"msg_c"})",
         [](const ultr_model& m) { EXPECT_EQ(m.phy, UL_DBPSK_50_PROT_C); }},
        {"unknown phy name reads 0", R"({"msg_type":"msg_c","ul_phy":"ul_psk_200"})",
         [](const ultr_model& m) { EXPECT_EQ(m.phy, DL_PSK_200); }},
        {"raw phy number taken as it is", R"({"msg_type":"msg_vantri_c","phy":42})",
         [](const ultr_model& m) { EXPECT_EQ(qint32(m.phy), 42); }},
        {"time 1.5 s", R"({"msg_type":"msg_c","time_detected":1.5})",
         [](const ultr_model& m) { EXPECT_EQ(m.time_detected.toMSecsSinceEpoch(), 1500); }},
        {"time -0.0009 s truncates to the epoch", R"({"msg_type":"msg_c","time_detected":-0.0009})",
         [](const ultr_model& m) { EXPECT_EQ(m.time_detected.toMSecsSinceEpoch(), 0); }},
        {"time as a string reads the epoch", R"({"msg_type":"msg_c","time_detected":"12"})",
         [](const ultr_model& m) { EXPECT_EQ(m.time_detected.toMSecsSinceEpoch(), 0); }},
        {"time beyond any date reads the epoch", R"({"msg_type":"msg_c","time_detected":1e300})",
         [](const ultr_model& m) { EXPECT_EQ(m.time_detected.toMSecsSinceEpoch(), 0); }},
        {"other msg_ letter is a named C message", R"({"msg_type":"msg_x","station_id":3,"bs_id":4})",
         [](const ultr_model& m) {
             EXPECT_EQ(m.generation, 0u);
             // Both id keys are given with different values to show which is read: the named form
             // takes station_id, the raw form bs_id.
             EXPECT_EQ(m.station_id, 3u);
         }},
        {"other msg_vantri suffix is a raw C message", R"({"msg_type":"msg_vantri_x","station_id":3,"bs_id":4})",
         [](const ultr_model& m) {
             EXPECT_EQ(m.generation, 0u);
             EXPECT_EQ(m.station_id, 4u);
         }},
        {"odd hex digit count: the first digit is a byte", R"({"msg_type":"msg_c","payload":"0A1"})",
         [](const ultr_model& m) { EXPECT_EQ(m.payload, QByteArray("\x00\xA1", 2)); }},
        {"non-hex characters are skipped", R"({"msg_type":"msg_c","payload":"01 zz-02"})",
         [](const ultr_model& m) { EXPECT_EQ(m.payload, QByteArray("\x01\x02", 2)); }},
        {"payload of the wrong type is empty", R"({"msg_type":"msg_c","payload":12})",
         [](const ultr_model& m) { EXPECT_TRUE(m.payload.isEmpty()); }},
        {"rssi as a string reads 0", R"({"msg_type":"msg_c","signal_rssi":"-100"})",
         [](const ultr_model& m) { EXPECT_EQ(m.rssi, 0.0f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failure inside the check reports the line of the lambda, so the trace above is what
        // ties it to a case by name.
        c.check(decode(c.json));
    }
}

TEST(JsonReadingRules, IntegerBooleanAndVariantConversions)
{
    // Puts three readers side by side because they differ on the same input: "12" is 0 as an
    // integer but 12 through the variant, and 10.6 is 0 against 11.
    struct Case { const char* name; QJsonValue value; qint32 asInt; bool asBool; quint32 asVariant; };
    // The variant reader rounds to the nearest whole number and wraps negatives, so -5 becomes
    // 4294967296 - 5 = 4294967291. The integer reader accepts only whole numbers in the signed
    // 32-bit range. The minimum is spelled -2147483647 - 1 because 2147483648 alone does not fit
    // an int.
    const Case cases[] = {
        {"whole number", QJsonValue(42), 42, false, 42},
        {"negative whole", QJsonValue(-5), -5, false, 4294967291u},
        {"fraction", QJsonValue(10.6), 0, false, 11},
        {"fraction below half", QJsonValue(21.4), 0, false, 21},
        {"int32 max", QJsonValue(2147483647.0), 2147483647, false, 2147483647u},
        {"int32 min", QJsonValue(-2147483648.0), -2147483647 - 1, false, 2147483648u},
        {"just above int32", QJsonValue(2147483648.0), 0, false, 2147483648u},
        {"huge", QJsonValue(1e300), 0, false, 0},
        {"true", QJsonValue(true), 0, true, 0},
        {"false", QJsonValue(false), 0, false, 0},
        {"number 1 is not true", QJsonValue(1), 1, false, 1},
        {"digit string", QJsonValue(QStringLiteral("12")), 0, false, 12},
        {"non-digit string", QJsonValue(QStringLiteral("12a")), 0, false, 0},
        {"null", QJsonValue(QJsonValue::Null), 0, false, 0},
        {"missing", QJsonValue(QJsonValue::Undefined), 0, false, 0},
        {"array", QJsonValue(QJsonArray{1}), 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codec_json::toInt(c.value), c.asInt);
        // Only the JSON value true counts; the number 1 reads as false, so numeric flags need the
        // integer reader.
        EXPECT_EQ(codec_json::toBool(c.value), c.asBool);
        EXPECT_EQ(codec_json::variantToUInt(c.value), c.asVariant);
    }
}

TEST(JsonReadingRules, TruncationNeverOverflows)
{
    // Truncation goes towards zero, so -120.6 gives -120 where rounding down would give -121.
    EXPECT_EQ(codec_json::truncToInt(-120.6), -120);
    EXPECT_EQ(codec_json::truncToInt(45.99), 45);
    // In C++ the conversion of a double outside the range of int, or of NaN, is undefined, so such
    // input must be caught before the cast. The answer is 0, not the nearest limit.
    EXPECT_EQ(codec_json::truncToInt(1e20), 0);
    EXPECT_EQ(codec_json::truncToInt(std::nan("")), 0);
    // The product is cut, not rounded: 1.9999 s is 1999.9 ms and gives 1999.
    EXPECT_EQ(codec_json::secondsToMs(1.9999), 1999);
    EXPECT_EQ(codec_json::secondsToMs(-1.5), -1500);
    EXPECT_EQ(codec_json::secondsToMs(std::numeric_limits<double>::infinity()), 0);
}
