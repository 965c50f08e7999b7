// Replies written once in their compact form go out over HTTP in Qt's indented form: the text
// made from the compact one must be what QJsonDocument::toJson() writes, byte for byte.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cfloat>
#include <limits>

#include "json_indented_text.h"

namespace {

// Values at the edges of number formatting: the int and qint64 limits, 2^53 + 1, which no double
// can hold, 2^64, the largest double, the smallest normal and denormal ones, and a float widened
// to double, which needs more digits than -97.3. NaN and the infinities have no JSON number form,
// and Qt writes them as null.
QJsonArray everyNumberForm()
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    return QJsonArray{0, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                      qint64(1700000000), qint64(9007199254740993LL), std::numeric_limits<qint64>::min(),
                      0.1, -101.5, double(-97.3f), 1e-7, 123456.789, 1e21, -1.5e-300, 9007199254740992.0,
                      18446744073709551616.0, DBL_MAX, DBL_MIN, 4.9e-324, -0.0, -120.0, nan, inf, -inf};
}

// Strings that could mislead a scanner of the compact text: brackets, commas and colons that are
// not structure, and escaped quotes. A lone backslash is written as two, so the quote after them
// does end the string. The last entry is half a surrogate pair, which has no valid UTF-8 form.
QJsonArray everyStringForm()
{
    return QJsonArray{QString(), QStringLiteral("plain"), QStringLiteral("a\"b\\c/d"),
                      QStringLiteral("brackets {[,:]} in a string"), QStringLiteral("\\"), QStringLiteral("\"\\\""),
                      QString::fromUtf8("tab\there\nnl\x01\x1f\x7f"), QString::fromUtf8("Zähler №5 ✓ \xF0\x9F\x93\xA1"),
                      QString(QChar(0xD800))};
}

} // namespace

TEST(JsonIndentedText, IsQtsIndentedTextOfTheSameDocument)
{
    // Holds an empty array and a null, so both also occur deep inside the device list case.
    const QJsonObject station{{"bs_id", 11}, {"aver_rssi", -101.5}, {"keys", QJsonArray()}, {"none", QJsonValue()}};
    struct Case {
        const char* name;
        QJsonDocument doc;
    };
    const Case cases[] = {
        {"empty object", QJsonDocument(QJsonObject())},
        {"empty array", QJsonDocument(QJsonArray())},
        {"flat object", QJsonDocument(QJsonObject{{"a", 1}, {"b", "two"}, {"c", true}, {"d", false}, {"e", QJsonValue()}})},
        {"every number form", QJsonDocument(everyNumberForm())},
        {"every string form", QJsonDocument(everyStringForm())},
        {"keys that need escapes", QJsonDocument(QJsonObject{{"k\"ey\u00e9", 1}, {"a:b,c", QJsonArray{1}}, {"", 2}})},
        {"empty containers inside",
         QJsonDocument(QJsonObject{{"o", QJsonObject()}, {"a", QJsonArray()}, {"aa", QJsonArray{QJsonArray(), QJsonObject()}}})},
        {"a device list: objects in an array holding arrays of objects",
         QJsonDocument(QJsonArray{QJsonObject{{"apikeys", QJsonArray()}, {"bs_data", QJsonArray{station, station}},
                                              {"dl_bitrates", QJsonArray{0, 1, 2, 3}}, {"modem_id", 7}},
                                  QJsonObject{{"apikeys", QJsonArray{"k1", "k,2"}}, {"bs_data", QJsonArray()}}})},
        {"deep nesting", QJsonDocument(QJsonArray{QJsonArray{QJsonArray{QJsonArray{QJsonObject{{"x", QJsonArray{1}}}}}}})},
    };
    // The expected text is produced by the Qt in use instead of being spelled out here. Both forms
    // come from the same document, so key order, digits and escapes are the same on both sides and
    // only the added white space can differ.
    for (const Case& c : cases) {
        const QByteArray compact = c.doc.toJson(QJsonDocument::Compact);
        EXPECT_EQ(indentedJson(compact), c.doc.toJson(QJsonDocument::Indented)) << c.name;
    }
}
