// The written size of a JSON value, counted without writing it, against what QJsonDocument
// really writes: every escape rule, every number form, nesting, and the shortest row of a
// shape.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <limits>

#include "json_written_size.h"

namespace {

// The reference size: the value is really written and its bytes are counted. A QJsonDocument takes
// only an array or an object at the top, so the tests below wrap single values in an array.
qint64 written(const QJsonArray& a)
{
    return QJsonDocument(a).toJson(QJsonDocument::Compact).size();
}

qint64 written(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).size();
}

} // namespace

TEST(JsonWrittenSize, TextsAsTheWriterEscapesThem)
{
    struct Case {
        const char* name;
        QString text;
    };
    // The counts include the two quotes. The seven two-letter escapes take 7 * 2 + 2 = 16 bytes,
    // the four other control characters 4 * 6 + 2 = 26, and the run of a thousand 6002. Surrogates
    // need a look at the neighbour: only a high one directly followed by a low one forms a
    // four-byte character, so in the case with two high ones the first stands alone and the second
    // pairs up.
    const Case cases[] = {
        {"empty", QString()},
        {"plain ASCII", QStringLiteral("hello world / 7f:\x7f")},
        {"two-letter escapes", QStringLiteral("\"\\\b\f\n\r\t")},
        {"other control bytes, six each", QString(QChar(0x01)) + QChar(0x00) + QChar(0x1f) + QChar(0x0b)},
        {"two-byte UTF-8", QString::fromUtf8("\xc3\xa9\xc3\xbf")},
        {"three-byte UTF-8", QString::fromUtf8("\xe2\x82\xac\xef\xbf\xbd")},
        {"a surrogate pair, four bytes", QString::fromUtf8("\xf0\x9f\x98\x80")},
        {"a lone high surrogate at the end", QString(QChar(0xd800))},
        {"a lone high surrogate before a letter", QString(QChar(0xd83d)) + QLatin1Char('x')},
        {"a lone low surrogate", QString(QChar(0xdc00)) + QLatin1Char('x')},
        {"two high surrogates then a low one", QString(QChar(0xd83d)) + QChar(0xd83d) + QChar(0xde00)},
        {"a long run of 0x01", QString(1000, QChar(0x01))},
    };
    for (const Case& c : cases) {
        // Subtracts the two brackets of the wrapping array: an empty text is written as [""], four
        // bytes, and so counts two.
        EXPECT_EQ(json_size::text(c.text), written(QJsonArray{c.text}) - 2) << c.name;
        EXPECT_EQ(json_size::compact(QJsonValue(c.text)), written(QJsonArray{c.text}) - 2) << c.name;
    }
}

TEST(JsonWrittenSize, NumbersInEveryFormTheWriterUses)
{
    // Covers the points where the written form may change: negative zero, whole numbers around
    // 2^53, 2^63 and 2^64, the switch to an exponent for very large and very small values,
    // fractions that need many digits, and the extremes of double. The last three are not finite
    // and are written as null, four bytes each.
    const double values[] = {0.0,
                             -0.0,
                             1,
                             -1,
                             10,
                             1e6,
                             1234567,
                             -120,
                             4294967293.0,
                             9007199254740992.0,
                             1e17,
                             -9223372036854775808.0,
                             18446744073709549568.0,
                             18446744073709551616.0,
                             1e20,
                             1e21,
                             0.1,
                             -3.5,
                             1e-7,
                             123456.789,
                             868800.123,
                             1700000000.123,
                             2.220446049250313e-16,
                             5e-324,
                             1.5e300,
                             -1.7976931348623157e308,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double v : values)
        EXPECT_EQ(json_size::compact(QJsonValue(v)), written(QJsonArray{v}) - 2) << v;
    // Integers are tried apart from doubles because a QJsonValue can be made from either, and the
    // largest qint64 has no exact double.
    for (qint64 v : {qint64(0), qint64(-1), qint64(4294967295LL), std::numeric_limits<qint64>::max(),
                     std::numeric_limits<qint64>::min()})
        EXPECT_EQ(json_size::compact(QJsonValue(v)), written(QJsonArray{v}) - 2) << v;
}

TEST(JsonWrittenSize, NestedValues)
{
    // One member for each kind of value, with nesting in the last. The second key needs an escape
    // too and takes 6 bytes with its quotes; its value of five control characters takes 5 * 6 + 2
    // = 32.
    const QJsonObject row{{"a", 1},
                          {"t\"x", QString(5, QChar(0x02))},
                          {"b", true},
                          {"f", false},
                          {"n", QJsonValue()},
                          {"e", QJsonObject()},
                          {"l", QJsonArray()},
                          {"d", QJsonArray{QJsonObject{{"x", -2.5}}, QJsonArray{1, "two", QJsonValue()}, 3}}};
    const struct {
        const char* name;
        QJsonArray value;
    } cases[] = {
        {"empty array", QJsonArray()},
        {"one row", QJsonArray{row}},
        {"rows of every kind", QJsonArray{row, QJsonObject(), QJsonArray(), 7, "s", QJsonValue(), true}},
    };
    // Nothing is subtracted here, since these values are arrays already and are written without a
    // wrapper.
    for (const auto& c : cases)
        EXPECT_EQ(json_size::compact(c.value), written(c.value)) << c.name;
    // The same row as the top-level value, to count an object without an array around it.
    EXPECT_EQ(json_size::compact(row), written(row));
}

TEST(JsonWrittenSize, NoRowOfAShapeIsWrittenShorterThanItsShortest)
{
    // The shape: every scalar one byte, texts and arrays empty, objects as deep as given.
    const QJsonObject sample{{"id", 12345}, {"name", "station"}, {"list", QJsonArray{1, 2}}, {"n", QJsonValue()},
                             {"inner", QJsonObject{{"k", -1000.5}, {"t", "x"}}}};
    // Written out by hand from the sample: same keys, numbers and null cut to one digit, text and
    // array emptied, the inner object kept with its own members cut down the same way. It comes to
    // 57 bytes. Null must count as one byte, not four, because another row may hold a digit in
    // that place.
    const QJsonObject shortest{{"id", 0}, {"name", ""}, {"list", QJsonArray()}, {"n", 0},
                               {"inner", QJsonObject{{"k", 0}, {"t", ""}}}};
    EXPECT_EQ(json_size::shortest_of_shape(sample), written(shortest));
    // The result is a lower bound, so it may never exceed the size of the very row it was derived
    // from.
    EXPECT_LE(json_size::shortest_of_shape(sample), written(sample));
}
