// Repeated object keys: which texts hold an object with the same key twice (as Qt compares
// keys), the text Qt is handed instead (the last member of each key), and that the station
// link decodes such a body as Qt reads it, the last value winning.
#include <QJsonObject>
#include <QStringList>
#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "json_duplicate_keys.h"
#include "json_man.h"

using codec_json::hasDuplicateObjectKeys;
using codec_json::lastValueOfRepeatedKeys;
using codectest::capturedLog;

namespace {

// Bytes of a literal that holds zero bytes, its length counted by the compiler.
template <size_t N>
QByteArray bytes(const char (&literal)[N])
{
    return QByteArray(literal, int(N - 1));
}

// An object with n distinct keys "k0".."k<n-1>", then the extra members given.
QByteArray manyKeys(int n, const QByteArray& extra = QByteArray())
{
    QByteArray out = "{";
    for (int i = 0; i < n; ++i)
        out += (i ? "," : "") + QByteArray("\"k") + QByteArray::number(i) + "\":" + QByteArray::number(i);
    return out + extra + "}";
}

} // namespace

TEST(JsonDuplicateKeys, Table)
{
    struct Case {
        const char* name;
        QByteArray json;
        bool expected;
    };
    const Case cases[] = {
        // Plain objects and arrays.
        {"no duplicates", R"({"a":1,"b":"x","c":null,"d":true,"e":-1.5e3})", false},
        {"empty object", "{}", false},
        {"empty array", "[]", false},
        {"duplicate scalar", R"({"a":1,"a":2})", true},
        {"duplicate with other keys between", R"({"a":1,"b":2,"c":3,"a":4})", true},
        {"duplicate object value", R"({"a":{"x":1},"a":{"y":2}})", true},
        {"duplicate array value", R"({"a":[1],"a":[2]})", true},
        {"duplicate empty objects", R"({"a":{},"a":{}})", true},
        {"white space everywhere", " {\r\n\t\"a\" :\n1 ,\t\"a\"\r: { } } ", true},
        // Nesting.
        {"nested duplicate", R"({"o":{"p":[{"k":1,"k":2}]}})", true},
        {"duplicate in a deep array", R"([[[[{"k":[],"k":{}}]]]])", true},
        {"same key in sibling objects", R"({"x":{"a":1},"y":{"a":1},"a":3})", false},
        {"same key in parent and child", R"({"a":{"a":{"a":1}}})", false},
        {"key repeated after a nested object", R"({"a":{"b":1,"c":2},"b":3,"c":{"a":1}})", false},
        {"parent key repeated after a nested object", R"({"a":{"b":1},"z":2,"a":3})", true},
        {"key equal to a value is no duplicate", R"({"a":"a","b":"a"})", false},
        // Arrays of objects.
        {"array of objects with the same keys", R"({"list":[{"id":1,"v":2},{"id":2,"v":3}]})", false},
        {"second object in an array repeats a key", R"([{"a":1},{"b":2,"b":3}])", true},
        {"top-level array of plain values", R"([1,"a","a",{"b":[]}])", false},
        // Keys compared after unescaping, as UTF-16 like Qt.
        {"escaped letter equals the plain one", R"({"\u0061":1,"a":2})", true},
        {"escaped e-acute equals raw UTF-8", "{\"\\u00e9\":1,\"\xC3\xA9\":2}", true},
        {"hex digits in either case", R"({"\u00E9":1,"\u00e9":2})", true},
        {"escaped slash equals slash", R"({"\/":1,"/":2})", true},
        {"escaped quote key repeated", R"({"a\"b":1,"a\"b":2})", true},
        {"quote and backslash differ", R"({"a\"":1,"a\\":2})", false},
        {"newline escape and backslash-n differ", R"({"\n":1,"\\n":2})", false},
        {"surrogate pair equals raw 4-byte UTF-8", "{\"\\ud83d\\ude00\":1,\"\xF0\x9F\x98\x80\":2}", true},
        {"two different lone surrogates count as the same", R"({"\ud83d":1,"\ude00":2})", true},
        // Qt compares an escaped lone surrogate with raw text as U+FFFD...
        {"lone surrogate and raw replacement character", "{\"\\ud800\":[1],\"\xEF\xBF\xBD\":1}", true},
        // ...and two raw keys only up to a zero byte; both taken as the same key here.
        {"raw keys differing after a zero byte", bytes("{\"a\0x\":[1],\"a\0y\":1}"), true},
        {"escaped keys differing after a zero", R"({"a\u0000x":[1],"a\u0000y":1})", true},
        {"keys differing before a zero", R"({"a\u0000x":[1],"b\u0000x":1})", false},
        {"keys differing in one escaped character", R"({"a\u0062":1,"a\u0063":2})", false},
        {"unknown escape is the character itself", R"({"\q":1,"q":{}})", true},
        {"escaped zero digit", R"({"x":{},"\0u078":[],"0u078":1})", true},
        {"escaped high byte as Qt reads it", "{\"\\\x80\":1,\"\\ud7bf\\udf80\":2}", true},
        {"escaped high bytes count as the same (lone surrogates to Qt)", "{\"\\\x80\":1,\"\\\x81\":2}", true},
        {"different stray bytes differ", "{\"\xFF\":1,\"\xFE\":2}", false},
        // Strings that look like structure.
        {"duplicate keys inside a string value", R"({"s":"{\"a\":1,\"a\":2}"})", false},
        {"braces and brackets in strings", R"({"k":"]}","k2":"[{","k3":"\"}"})", false},
        {"value ending in a backslash, then a repeat", R"({"a":"\\","a":1})", true},
        {"braces in a key", R"({"}":1,"{":2,"}":3})", true},
        // Many keys (the sorted path).
        {"200 distinct keys", manyKeys(200), false},
        {"200 keys and one repeated", manyKeys(200, R"(,"k150":{})"), true},
        // A document Qt accepts before complaining later still counts.
        {"byte order mark before the document", "\xEF\xBB\xBF{\"a\":1,\"a\":2}", true},
        {"garbage after a closed object", R"({"a":[],"a":1} x)", true},
        {"duplicate closed inside an unterminated array", R"([{"a":[1],"a":1})", true},
        // Anything it cannot follow is left to Qt's parser.
        {"empty", "", false},
        {"scalar", "5", false},
        {"string", R"("a")", false},
        {"unterminated object", R"({"a":{"x":1},"a":{"y":2})", false},
        {"missing colon", R"({"a" 1,"a":2})", false},
        {"trailing comma", R"({"a":1,"a":2,})", false},
        {"short unicode escape", R"({"\u12":1,"\u12":2})", false},
        {"protocol-buffer bytes", bytes("\x0A\x0C{\"a\":1,\"a\":2}\x18\x01"), false},
        {"mismatched brackets", R"({"a":[1},"a":2})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hasDuplicateObjectKeys(c.json), c.expected)
            << c.name << ": " << c.json.toPercentEncoding("{}[]\":,\\").toStdString();
}

TEST(JsonDuplicateKeys, LiteralsWithZeroBytesKeepTheirLength)
{
    EXPECT_EQ(bytes("a\0b").size(), 3);
    EXPECT_EQ(bytes("\x0A\x0C{\"a\":1,\"a\":2}\x18\x01").size(), 17);
}

TEST(JsonRepeatedKeys, OnlyTheLastMemberOfARepeatedKeyIsKept)
{
    struct Case {
        const char* name;
        QByteArray json;
        QByteArray expected;
    };
    const Case cases[] = {
        {"no repeat: the text itself", R"({"a":1,"b":[{"c":2}]})", R"({"a":1,"b":[{"c":2}]})"},
        {"scalar repeat", R"({"a":1,"a":2})", R"({"a":2})"},
        {"three times, others between", R"({"a":1,"b":2,"a":{"x":[]},"c":3,"a":[4]})", R"({"b":2,"c":3,"a":[4]})"},
        {"two keys repeated", R"({"a":1,"b":2,"a":3,"b":4})", R"({"a":3,"b":4})"},
        {"white space around the member left out stays", " {\r\n\t\"a\" :\n1 ,\t\"a\"\r: { } } ",
         " {\r\n\t\t\"a\"\r: { } } "},
        {"nested repeat inside a kept value", R"({"o":{"k":1,"k":2}})", R"({"o":{"k":2}})"},
        {"nested repeat inside a dropped value", R"({"o":{"k":1,"k":2},"o":3})", R"({"o":3})"},
        {"repeats at several depths", R"([{"a":{"b":1,"b":2},"a":{"c":[{"d":1,"d":2}]}},{"e":1,"e":2}])",
         R"([{"a":{"c":[{"d":2}]}},{"e":2}])"},
        {"escaped and raw forms of one key", "{\"\\u00e9\":1,\"\xC3\xA9\":2}", "{\"\xC3\xA9\":2}"},
        {"strings that look like structure", R"({"s":"\"s\":1,","s":"}"})", R"({"s":"}"})"},
        {"200 keys, one repeated (sorted path)", manyKeys(200, R"(,"k150":{})"),
         manyKeys(200, R"(,"k150":{})").replace(R"("k150":150,)", "")},
        {"garbage after the document stays for Qt to reject", R"({"a":1,"a":2} x)", R"({"a":2} x)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QByteArray> out = lastValueOfRepeatedKeys(c.json);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, c.expected);
        EXPECT_FALSE(hasDuplicateObjectKeys(*out));
    }
}

TEST(JsonRepeatedKeys, TextThatStopsBeingJsonAfterARepeatIsRefused)
{
    // Qt rejects these too; it must not see the whole text (it would finish the first object).
    EXPECT_FALSE(lastValueOfRepeatedKeys(R"([{"a":[1],"a":1})").has_value());
    EXPECT_FALSE(lastValueOfRepeatedKeys(R"([{"a":[1],"a":1},})").has_value());
    QJsonParseError error;
    EXPECT_TRUE(codec_json::parseJson(R"([{"a":[1],"a":1} x)", &error).isNull());
    EXPECT_NE(error.error, QJsonParseError::NoError);
    // Without a repeat such text goes to Qt as it is, which names the fault.
    EXPECT_EQ(*lastValueOfRepeatedKeys(R"({"a":1)"), R"({"a":1)");
}

TEST(JsonRepeatedKeys, SameDocumentAsQtForScalarRepeats)
{
    // Qt's parser loses memory only on repeated object and array values, so with scalars it can
    // be asked directly. Qt keeps the last value in objects of up to 16 members; in larger ones
    // its choice follows an unstable sort, and the last value is kept here all the same.
    const QByteArray texts[] = {
        R"({"a":1,"a":2})",
        R"({"a":"x","b":true,"a":null,"b":false,"c":-1.5,"a":7})",
        R"({"msg_type":"msg_c","modem_id":5,"modem_id":6,"payload":"01","payload":"0203"})",
        R"([{"k":1,"k":2},{"k":3},{"k":"4","k":"5","k":"6"}])",
        R"({"\u0061":1,"a":2,"b":{"\u0062":3,"b":4}})",
        manyKeys(14, R"(,"k3":"last")"),
    };
    for (const QByteArray& t : texts) {
        QJsonParseError ours, qts;
        EXPECT_EQ(codec_json::parseJson(t, &ours), QJsonDocument::fromJson(t, &qts)) << t.toStdString();
        EXPECT_EQ(ours.error, QJsonParseError::NoError);
        EXPECT_EQ(qts.error, QJsonParseError::NoError);
    }
    const QJsonObject many = codec_json::parseJson(manyKeys(50, R"(,"k10":"last","k20":"last2")")).object();
    EXPECT_EQ(many.size(), 50);
    EXPECT_EQ(many.value("k10"), QJsonValue("last"));
    EXPECT_EQ(many.value("k20"), QJsonValue("last2"));
}

TEST(JsonRepeatedKeys, StationBodyWithARepeatedKeyDecodesAsQtReadsIt)
{
    JSONMan man(false);
    std::vector<ultr> uplinks;
    std::vector<bs_model> stations;
    QObject::connect(&man, &JSONMan::ul_ready, [&uplinks](ultr u) { uplinks.push_back(u); });
    QObject::connect(&man, &JSONMan::bs_ready, [&stations](bs_model b) { stations.push_back(b); });

    // Firmware that repeats keys, with object values (where Qt's own parser would leak).
    capturedLog().clear();
    man.parse(R"({"msg_type":"msg_d","payload":"01","modem_id":7,"x":{"a":1},"x":{"b":2},"payload":"0203"})");
    man.parse(R"({"msg_type":"beat_vantri_e","bs_id":3,"bs_id":42,"receiver":{},"receiver":{}})");
    ASSERT_EQ(uplinks.size(), 1u);
    EXPECT_EQ(uplinks[0].get_model().payload, QByteArray::fromHex("0203"));
    EXPECT_EQ(uplinks[0].get_model().modem_id, 7u);
    ASSERT_EQ(stations.size(), 1u);
    EXPECT_EQ(stations[0].bs_id, 42u);
    EXPECT_EQ(capturedLog().messages().filter(QStringLiteral("Error")), QStringList());
}

// A request is read for answering, not around its faults: the first key given twice in an
// object, at any depth, number no double holds, or text or key that is not UTF-8 is named with
// where it stands, and such a number or text reads as null (such a key's stray bytes as U+FFFD)
// so that the rest of the request (its sender) can still be read.
TEST(JsonRequestText, TheFirstFaultIsNamedWhereItStands)
{
    struct Case {
        const char* name;
        QByteArray json;
        QString fault;     // empty: none
        QByteArray reads;  // the document, compact
    };
    const QString twice = " is given more than once";
    const QString range = " is a number out of a double's range";
    const QString value = " is not valid UTF-8";
    const QString key = " is a key that is not valid UTF-8";
    const Case cases[] = {
        {"no fault", R"({"a":1e308,"b":-1e-310,"c":[0e-400,"1e400"]})", "",
         R"({"a":1e+308,"b":-1e-310,"c":[0,"1e400"]})"},
        {"a key twice", R"({"a":1,"a":2})", "\"a\"" + twice, R"({"a":2})"},
        {"in a record of a list", R"({"data":{"device_array":[{"modem_id":1},{"dl_strength":1,"dl_strength":2}]}})",
         "\"dl_strength\" in element 1 of \"device_array\" of \"data\"" + twice,
         R"({"data":{"device_array":[{"modem_id":1},{"dl_strength":2}]}})"},
        {"in a nested object", R"({"bind":{"k":{"x":1,"x":1}}})", "\"x\" in \"k\" of \"bind\"" + twice,
         R"({"bind":{"k":{"x":1}}})"},
        {"a record twice in a list's record", R"([{"a":[{"b":1,"b":1}]}])",
         "\"b\" in element 0 of \"a\" of element 0" + twice, R"([{"a":[{"b":1}]}])"},
        {"the first of two repeats in the text", R"({"z":1,"y":1,"z":2,"y":2})", "\"z\"" + twice, R"({"y":2,"z":2})"},
        {"1e400", R"({"limit":1e400})", "\"limit\"" + range, R"({"limit":null})"},
        {"1e309 in a record", R"({"d":[{"f":1},{"f":1e309}]})", "\"f\" in element 1 of \"d\"" + range,
         R"({"d":[{"f":1},{"f":null}]})"},
        {"1e-400 in a list", R"({"ids":[1,-1E-400]})", "element 1 of \"ids\"" + range, R"({"ids":[1,null]})"},
        {"401 digits", "{\"n\":1" + QByteArray(400, '0') + "}", "\"n\"" + range, R"({"n":null})"},
        {"the number before the repeat", R"({"a":1e400,"b":1,"b":2})", "\"a\"" + range, R"({"a":null,"b":2})"},
        {"a number in a member left out", R"({"a":1e400,"a":1})", "\"a\"" + range, R"({"a":1})"},
        {"a key with a line feed", "{\"a\\nb\":1,\"a\\nb\":2}", "\"a\\u000a" "b\"" + twice, "{\"a\\nb\":2}"},
        {"a long key is cut", "{\"" + QByteArray(100, 'k') + "\":1,\"" + QByteArray(100, 'k') + "\":2}",
         "\"" + QString(64, 'k') + "...\"" + twice, "{\"" + QByteArray(100, 'k') + "\":2}"},
        // A text or key that is not UTF-8 (Qt refuses the whole text): such a text reads as null,
        // such a key's stray bytes as U+FFFD.
        {"a stray byte in a value", "{\"a\":\"caf\xe9\",\"b\":\"ok\"}", "\"a\"" + value, R"({"a":null,"b":"ok"})"},
        {"a text in a record of a list", "{\"data\":{\"bs_array\":[{\"bs_id\":1},{\"comment\":\"\xff\"}]}}",
         "\"comment\" in element 1 of \"bs_array\" of \"data\"" + value,
         R"({"data":{"bs_array":[{"bs_id":1},{"comment":null}]}})"},
        {"an element of a list", "{\"ids\":[\"1\",\"2\xc3\"]}", "element 1 of \"ids\"" + value, R"({"ids":["1",null]})"},
        {"a surrogate written in UTF-8", "[\"\xed\xa0\x80\"]", "element 0" + value, "[null]"},
        {"an overlong slash", "{\"p\":\"\xc0\xaf\"}", "\"p\"" + value, R"({"p":null})"},
        {"above U+10FFFF", "{\"p\":\"\xf4\x90\x80\x80\"}", "\"p\"" + value, R"({"p":null})"},
        {"cut short before the quote", "{\"p\":\"\xe2\x82\"}", "\"p\"" + value, R"({"p":null})"},
        {"a byte in a key", "{\"co\xffment\":\"x\"}", QStringLiteral("\"co\ufffdment\"") + key,
         "{\"co\xef\xbf\xbdment\":\"x\"}"},
        {"two keys alike but for their stray bytes are one key", "{\"a\xff\":[1],\"a\xfe\":2}",
         QStringLiteral("\"a\ufffd\"") + key, "{\"a\xef\xbf\xbd\":2}"},
        {"the first fault named: a repeat closed after the text", "{\"a\":1,\"a\":\"\xff\"}", "\"a\"" + value,
         R"({"a":null})"},
        {"the first fault named: a number before the text", "{\"n\":1e400,\"t\":\"\xff\"}",
         "\"n\"" + range, R"({"n":null,"t":null})"},
        {"an escaped high byte is taken as Qt takes it", "{\"a\":\"\\\xc3\xa4\"}", "\"a\"" + value, R"({"a":null})"},
        {"valid UTF-8 of every length, a noncharacter among it", "{\"a\":\"\x7f\xc2\x80\xef\xbf\xbe\xf4\x8f\xbf\xbf\"}",
         "", "{\"a\":\"\x7f\xc2\x80\xef\xbf\xbe\xf4\x8f\xbf\xbf\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonParseError error;
        std::optional<codec_json::text_fault> fault;
        const QJsonDocument doc = codec_json::parseRequest(c.json, &error, &fault);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        EXPECT_EQ(fault ? fault->text() : QString(), c.fault);
        EXPECT_EQ(doc.toJson(QJsonDocument::Compact), c.reads);
    }
}

// Named from a broker request's "data", or as an HTTP body put under a key.
TEST(JsonRequestText, AFaultIsNamedFromWhereTheCommandReadsIt)
{
    QJsonParseError error;
    std::optional<codec_json::text_fault> fault;
    codec_json::parseRequest(R"({"data":{"device_array":[{"modem_id":1,"modem_id":1}]}})", &error, &fault);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->from("data").text(), "\"modem_id\" in element 0 of \"device_array\" is given more than once");
    codec_json::parseRequest(R"({"data":1,"data":2})", &error, &fault);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->from("data").text(), "\"data\" is given more than once");
    codec_json::parseRequest(R"([{"bs_id":1,"comment":"a","comment":"b"}])", &error, &fault);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->under("bs_array").text(), "\"comment\" in element 0 of \"bs_array\" is given more than once");
}

// A fault with no step names the request itself (a fault made, or copied, without its path).
TEST(JsonRequestText, AFaultWithNoPathNamesTheRequest)
{
    codec_json::text_fault fault;
    EXPECT_EQ(fault.text(), "the request is given more than once");
    fault.what = codec_json::text_fault::kind::number_out_of_range;
    EXPECT_EQ(fault.text(), "the request is a number out of a double's range");
}

// Text that is no JSON stays unread, with no fault to answer: its sender cannot be read.
TEST(JsonRequestText, TextThatIsNoJsonHasNoFault)
{
    for (const QByteArray& json : {QByteArray(R"({"a":1,"a":2)"), QByteArray(R"({"a":1e400,)"),
                                   QByteArray(R"({"a":01})"), QByteArray("not json")}) {
        SCOPED_TRACE(json.toStdString());
        QJsonParseError error;
        std::optional<codec_json::text_fault> fault;
        const QJsonDocument doc = codec_json::parseRequest(json, &error, &fault);
        EXPECT_NE(error.error, QJsonParseError::NoError);
        EXPECT_TRUE(doc.isNull());
        EXPECT_FALSE(fault);
    }
}

// The reader's verdict on a text's bytes is Qt's: for random strings of bytes as a value and as
// a key, a text Qt reads is read the same and has no fault; one Qt refuses as not UTF-8 is read
// with that fault, unless it is no JSON but for its bytes either; one Qt refuses otherwise is
// refused.
TEST(JsonRequestText, ItsUtf8VerdictIsQts)
{
    // The text with every byte above 0x7F as an "x": whether it is JSON but for its bytes.
    const auto mended = [](QByteArray json) {
        for (char& c : json)
            if (uchar(c) >= 0x80)
                c = 'x';
        return json;
    };
    const QByteArray alphabet = QByteArray("aZ09 \\u/") + QByteArray::fromHex("7f80818fa0bfc0c1c2dfe0e1ecedeef0f1f4f5ff");
    quint32 seed = 20240611;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int refusedByQt = 0;
    for (int round = 0; round < 40000; ++round) {
        QByteArray text;
        const int length = 1 + int(next() >> 29);
        for (int i = 0; i < length; ++i)
            text += alphabet[int((next() >> 16) % uint(alphabet.size()))];
        // Whole sequences of the same lead bytes, so that well-formed ones come up often.
        if (round % 2)
            text.replace("\xc2", "\xc2\xa9").replace("\xe0", "\xe0\xa4\x80").replace("\xf0", "\xf0\x9f\x98\x80");
        for (const QByteArray& json : {"{\"v\":\"" + text + "\"}", "{\"" + text + "\":1}"}) {
            QJsonParseError qt;
            const QJsonDocument byQt = QJsonDocument::fromJson(json, &qt);
            QJsonParseError error;
            std::optional<codec_json::text_fault> fault;
            const QJsonDocument read = codec_json::parseRequest(json, &error, &fault);
            const std::string shown = json.toHex().toStdString();
            if (qt.error == QJsonParseError::NoError) {
                EXPECT_FALSE(fault) << shown;
                EXPECT_EQ(read, byQt) << shown;
            } else if (qt.error == QJsonParseError::IllegalUTF8String &&
                       QJsonDocument::fromJson(mended(json)).isNull()) {
                EXPECT_NE(error.error, QJsonParseError::NoError) << shown << ": no JSON but for its bytes either";
            } else if (qt.error == QJsonParseError::IllegalUTF8String) {
                ++refusedByQt;
                ASSERT_EQ(error.error, QJsonParseError::NoError) << shown;
                ASSERT_TRUE(fault) << shown;
                EXPECT_TRUE(fault->what == codec_json::text_fault::kind::text_not_utf8 ||
                            fault->what == codec_json::text_fault::kind::key_not_utf8)
                    << shown;
            } else {
                EXPECT_NE(error.error, QJsonParseError::NoError) << shown;
            }
        }
    }
    EXPECT_GT(refusedByQt, 10000) << "the bytes make many texts that are not UTF-8";
}
