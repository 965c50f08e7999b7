// The client feed writes its objects without Qt's document model; what goes out must stay
// byte for byte what QJsonDocument writes for the same QJsonObject.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>
#include <limits>

#include "json_object_text.h"

namespace {

// Inserts the same members into both forms.
struct Both {
    // The reference: whatever Qt makes of these members is the expected text.
    QJsonObject qt;
    JsonObjectText text;

    // Passes the value on in its own type, so int, qint64, bool, QString and QJsonValue each reach
    // the insert() that JsonObjectText offers for them. A conversion here would hide differences
    // between those paths.
    template <class T>
    void insert(const QString& key, T value)
    {
        qt.insert(key, value);
        text.insert(key, value);
    }

    QByteArray qtText() const { return QJsonDocument(qt).toJson(QJsonDocument::Compact); }
};

} // namespace

TEST(JsonObjectText, WritesWhatQtsDocumentWrites)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(Both&)> fill;
    };
    const Case cases[] = {
        {"empty", [](Both&) {}},
        {"keys in Qt's order whatever the insert order",
         [](Both& b) {
             // Keys sort by character code, capitals before the underscore and the underscore
             // before small letters, and a prefix comes before its longer form. The values
             // therefore come out as 4, 5, 3, 2, 1, 7, 6.
             b.insert(QStringLiteral("b"), 1);
             b.insert(QStringLiteral("a_b"), 2);
             b.insert(QStringLiteral("aB"), 3);
             b.insert(QStringLiteral("A"), 4);
             b.insert(QStringLiteral("a"), 5);
             b.insert(QStringLiteral("last_dl_bs_busyness"), 6);
             b.insert(QStringLiteral("last_dl_bs"), 7);
         }},
        {"a later insert replaces",
         [](Both& b) {
             // The second value also changes the type, so the object must end up with the single
             // member "k":"two".
             b.insert(QStringLiteral("k"), 1);
             b.insert(QStringLiteral("k"), QStringLiteral("two"));
         }},
        {"integers",
         [](Both& b) {
             b.insert(QStringLiteral("int_min"), std::numeric_limits<int>::min());
             b.insert(QStringLiteral("int_max"), std::numeric_limits<int>::max());
             b.insert(QStringLiteral("zero"), 0);
             b.insert(QStringLiteral("seconds"), qint64(1700000000));
             // This is 2^53 + 1; a detour through double would turn it into 9007199254740992.
             b.insert(QStringLiteral("beyond_2_53"), qint64(9007199254740993LL));
             b.insert(QStringLiteral("qint64_min"), std::numeric_limits<qint64>::min());
         }},
        {"booleans and null",
         [](Both& b) {
             b.insert(QStringLiteral("yes"), true);
             b.insert(QStringLiteral("no"), false);
             b.insert(QStringLiteral("none"), QJsonValue(QJsonValue::Null));
         }},
        {"doubles",
         [](Both& b) {
             // The doubles go in wrapped as QJsonValue, so the number form has to be chosen from
             // the value held inside.
             b.insert(QStringLiteral("fraction"), QJsonValue(3.5));
             // Widening keeps the rounding of the float, so the double is about -97.30000305 and
             // is written with those extra digits.
             b.insert(QStringLiteral("float_widened"), QJsonValue(double(-97.3f)));
             b.insert(QStringLiteral("integral"), QJsonValue(-120.0));
             b.insert(QStringLiteral("negative_zero"), QJsonValue(-0.0));
             b.insert(QStringLiteral("huge"), QJsonValue(1e300));
             // JSON has no form for NaN or infinity; Qt writes null for both.
             b.insert(QStringLiteral("nan"), QJsonValue(nan));
             b.insert(QStringLiteral("inf"), QJsonValue(-inf));
             // An integer held by a QJsonValue, well above 2^53 but a power of two and so exact
             // even as a double.
             b.insert(QStringLiteral("int_in_value"), QJsonValue(qint64(1) << 60));
         }},
        {"strings that need escapes or are not ASCII",
         [](Both& b) {
             b.insert(QStringLiteral("plain"), QStringLiteral("UL_DBPSK_50_PROT_C"));
             b.insert(QStringLiteral("empty"), QString());
             b.insert(QStringLiteral("quote"), QStringLiteral("a\"b\\c/d"));
             b.insert(QStringLiteral("control"), QString::fromUtf8("tab\there\nnl\x01\x1f\x7f"));
             b.insert(QStringLiteral("utf8"), QString::fromUtf8("Zähler №5 ✓ \xF0\x9F\x93\xA1"));
             b.insert(QStringLiteral("lone_surrogate"), QString(QChar(0xD800)));
             // Keys go through the same escaping as values: this one has a quote and a letter
             // outside ASCII.
             b.insert(QStringLiteral("k\"ey\u00e9"), QStringLiteral("odd key"));
         }},
        {"values Qt writes through its own types",
         [](Both& b) {
             b.insert(QStringLiteral("array"), QJsonValue(QJsonArray{1, QStringLiteral("x")}));
             b.insert(QStringLiteral("object"), QJsonValue(QJsonObject{{QStringLiteral("z"), 1}}));
         }},
    };
    for (const Case& c : cases) {
        // A fresh pair for each case, so no members carry over from the one before.
        Both b;
        c.fill(b);
        EXPECT_EQ(b.text.toJson(), b.qtText()) << c.name;
    }
}
