// The device row's JSON texts are written without Qt's document model; what is stored must
// stay byte for byte what QJsonDocument::toJson writes for the same arrays.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <limits>
#include <random>

#include "json_text.h"

namespace {

// toJson without an argument writes the indented form, so line breaks, indentation and the final
// newline are part of the comparison too.
QByteArray qtText(const QJsonArray& array)
{
    return QJsonDocument(array).toJson();
}

} // namespace

TEST(JsonArrayText, WritesWhatQtsDocumentWrites)
{
    struct Case {
        const char* name;
        // Kept apart from the integers so that number() and QJsonArray::append each receive the
        // value in its own type.
        std::vector<double> doubles; // numbers written as doubles
        std::vector<qint64> integers; // numbers written as integers
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"empty", {}, {}},
        {"integers", {}, {0, 21, -1, 1700000000, -2147483648LL, 2147483647, 4294967295LL}},
        {"integral doubles", {-120.0, 0.0, -0.0, 1e15, -9007199254740991.0}, {}},
        {"fractions", {double(-97.3f), double(-101.25f), 0.1, 2.5, 1e-7, double(-110.7f), -0.5}, {}},
        {"beyond exact integers", {9007199254740992.0, 123456789012345678.0, 1e20, -3e300}, {}},
        {"not finite", {nan, inf, -inf}, {}},
    };
    for (const Case& c : cases) {
        JsonArrayText flat;
        JsonArrayText nested;
        QJsonArray qtFlat;
        QJsonArray qtInner;
        for (qint64 v : c.integers) {
            flat.number(v);
            qtFlat.append(v);
        }
        // Qt writes NaN and both infinities as null, so the "not finite" case expects three nulls
        // from the writer.
        for (double v : c.doubles) {
            flat.number(v);
            qtFlat.append(v);
        }
        // Builds the same values one level deeper, followed by an empty array, to cover the
        // indentation and the separator between inner arrays.
        nested.beginArray();
        for (int i = 0; i < qtFlat.size(); ++i) {
            // Integers were appended first, so the double at position k sits at index
            // integers.size() + k of qtFlat.
            if (i < int(c.integers.size()))
                nested.number(c.integers[size_t(i)]);
            else
                nested.number(c.doubles[size_t(i) - c.integers.size()]);
            qtInner.append(qtFlat.at(i));
        }
        nested.endArray();
        nested.beginArray();
        nested.endArray();
        EXPECT_EQ(flat.finish(), qtText(qtFlat)) << c.name;
        EXPECT_EQ(nested.finish(), qtText(QJsonArray{qtInner, QJsonArray()})) << c.name;
    }
}

TEST(JsonArrayText, SignalLevelsOfEveryTenthOfADecibelAndRandomDoubles)
{
    // The per-station entry stores float signal levels widened to double.
    JsonArrayText text;
    QJsonArray qt;
    // Covers -200.0 to 20.0 in steps of 0.1, which is 2201 values.
    for (int tenth = -2000; tenth <= 200; ++tenth) {
        // Dividing as float before widening matters: -97.3f becomes about -97.300003 as a double,
        // so the text needs many more digits than the decimal it came from.
        const double level = double(float(tenth) / 10.0f);
        text.number(level);
        qt.append(level);
    }
    // The fixed seed makes a failing value come up again on the next run with the same standard
    // library.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> any(-1e6, 1e6);
    for (int i = 0; i < 2000; ++i) {
        const double v = any(rng);
        text.number(v);
        qt.append(v);
    }
    EXPECT_EQ(text.finish(), qtText(qt));
}
