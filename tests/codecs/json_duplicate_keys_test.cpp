// The guard against repeated object keys: which texts hold an object with the same key twice
// (as Qt compares keys), and that the station link drops such a body with one Error line.
#include <QStringList>
#include <gtest/gtest.h>

#include "codec_test_support.h"
#include "json_duplicate_keys.h"
#include "json_man.h"

using codec_json::hasDuplicateObjectKeys;
using codectest::capturedLog;

namespace {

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
        {"raw keys differing after a zero byte", QByteArray("{\"a\0x\":[1],\"a\0y\":1}", 19), true},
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
        {"protocol-buffer bytes", QByteArray("\x0A\x0C{\"a\":1,\"a\":2}\x18\x01", 20), false},
        {"mismatched brackets", R"({"a":[1},"a":2})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hasDuplicateObjectKeys(c.json), c.expected)
            << c.name << ": " << c.json.toPercentEncoding("{}[]\":,\\").toStdString();
}

TEST(JsonDuplicateKeys, StationBodyWithARepeatedKeyIsDroppedWithOneErrorLine)
{
    JSONMan man(false);
    int handedOn = 0;
    QObject::connect(&man, &JSONMan::ul_ready, [&handedOn](ultr) { ++handedOn; });
    QObject::connect(&man, &JSONMan::bs_ready, [&handedOn](bs_model) { ++handedOn; });

    const QByteArray body = R"({"msg_type":"msg_d","payload":"01","x":{"a":1},"x":{"b":2}})";
    capturedLog().clear();
    man.parse(body);
    EXPECT_EQ(handedOn, 0);
    EXPECT_EQ(capturedLog().messages(),
              QStringList{QStringLiteral("Error: Can not parse message (JSON object with a repeated key): ") +
                          QString::fromLatin1(body)});

    // The same uplink without the repeat goes through.
    capturedLog().clear();
    man.parse(R"({"msg_type":"msg_d","payload":"01","x":{"b":2}})");
    EXPECT_EQ(handedOn, 1);
    EXPECT_EQ(capturedLog().messages().filter(QStringLiteral("Error")), QStringList());
}
