// Parameter reading and API keys: the readers read what the runner checked, and a value of a
// wrong type (in an object nobody checked) reads as a fixed default, as a table of cases shows.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "api_keys.h"
#include "command_params.h"
#include "entry_type.h"
#include "log_masking.h"

namespace {

// Checks the small readers between a request's JSON and its handler. Each reader gets an object
// and a member name and never reports an error, so the tables fix what comes back for an absent
// member, for a wrong type and for numbers at the edge of 32 bits; these answers differ from
// reader to reader. The later tests cover id lists without repeats, the splitting of API keys, and
// the masking of secrets before a request is logged. Text that does not parse gives an empty
// object here, so a typo in a case would look like an absent member.
QJsonObject data(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// A list of `count` elements: `distinct` different ids, then repeats of the first one.
QJsonObject listOf(int count, int distinct)
{
    QJsonArray ids;
    // listOf(4, 2) gives [1, 2, 1, 1]: the length and the number of different ids can be set apart
    // from each other.
    for (int i = 0; i < count; ++i)
        ids.append(i < distinct ? i + 1 : 1);
    return QJsonObject{{"l", ids}};
}

} // namespace

TEST(CommandParams, IntegersWithADefaultAndWithPresenceFirst)
{
    struct Case {
        const char* json;
        // Falls back to the default both for an absent member and for one that is not a whole
        // 32-bit number.
        int with_default;  // int_or(…, 7)
        // Uses the default only when the member is absent; a present value that is no int reads as
        // 0. The default of 7 keeps the two outcomes apart.
        int presence;      // int_if_present(…, 7)
    };
    const Case cases[] = {
        {R"({})", 7, 7},
        {R"({"n": 12})", 12, 12},
        {R"({"n": -3})", -3, -3},
        {R"({"n": 2.0})", 2, 2},
        {R"({"n": 2.5})", 7, 0},
        {R"({"n": "12"})", 7, 0},
        {R"({"n": true})", 7, 0},
        {R"({"n": null})", 7, 0},
        {R"({"n": 2147483648})", 7, 0},
        {R"({"n": -2147483648})", -2147483647 - 1, -2147483647 - 1},
        {R"({"n": [1]})", 7, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(params::int_or(data(c.json), "n", 7), c.with_default) << c.json;
        EXPECT_EQ(params::int_if_present(data(c.json), "n", 7), c.presence) << c.json;
    }
}

TEST(CommandParams, BooleansListsSwitchesTextsAndTimes)
{
    struct BoolCase {
        const char* json;
        bool value;
    };
    const BoolCase bools[] = {{R"({"b": true})", true}, {R"({"b": false})", false}, {R"({"b": 1})", true},
                              {R"({"b": 0})", false},   {R"({"b": null})", false},  {R"({"b": "yes"})", false},
                              {R"({})", true}};
    // The default is true, so each false in the table shows that the present value decided: null
    // and a text read as false, not as the default.
    for (const BoolCase& c : bools)
        EXPECT_EQ(params::bool_if_present(data(c.json), "b", true), c.value) << c.json;

    // Elements that are no id keep their place as 0 instead of being skipped, so the result is as
    // long as the array.
    EXPECT_EQ(params::int_list(data(R"({"l": [1, 2.6, "7", true, false, null, "x", {}, 1]})"), "l"),
              (std::vector<int>{1, 0, 7, 0, 0, 0, 0, 0, 1}))
        << "an element that is no id (refused by the runner) reads as 0";
    // An id above 2^31-1 in its unsigned form is the same id as in its signed form.
    EXPECT_EQ(params::int_list(data(R"({"l": [4294967294, "4294967294", -2, 2147483648, 4294967296, -2147483649]})"), "l"),
              (std::vector<int>{-2, -2, -2, -2147483647 - 1, 0, 0}));
    EXPECT_EQ(params::int_list(data(R"({"l": 5})"), "l"), std::vector<int>{5}) << "one id is a list of that one";
    EXPECT_EQ(params::int_list(data(R"({"l": "-2"})"), "l"), std::vector<int>{-2});
    EXPECT_TRUE(params::int_list(data(R"({"l": "1,2"})"), "l").empty()) << "no id (refused by the runner)";
    EXPECT_TRUE(params::int_list(data(R"({"l": {"a": 1}})"), "l").empty());
    EXPECT_TRUE(params::int_list(data(R"({})"), "l").empty());

    // Only the text "true" in any letter case switches on; a JSON true and the text "1" do not.
    EXPECT_TRUE(params::switch_on(data(R"({"s": "tRuE"})"), "s"));
    EXPECT_FALSE(params::switch_on(data(R"({"s": true})"), "s"));
    EXPECT_FALSE(params::switch_on(data(R"({"s": "1"})"), "s"));

    EXPECT_EQ(params::text_or(data(R"({})"), "t", "dflt"), "dflt");
    // A present value of another type gives the empty text, not the default, which is kept for an
    // absent member.
    EXPECT_EQ(params::text_or(data(R"({"t": 5})"), "t", "dflt"), "");
    EXPECT_EQ(params::text_or(data(R"({"t": "v"})"), "t", "dflt"), "v");

    EXPECT_EQ(params::time_or(data(R"({"t": 1700000000})"), "t", 0).toSecsSinceEpoch(), 1700000000);
    // Seconds are taken as 32 unsigned bits, so -1 becomes 2^32 - 1 = 4294967295.
    EXPECT_EQ(params::time_or(data(R"({"t": -1})"), "t", 0).toSecsSinceEpoch(), 4294967295LL);
    EXPECT_EQ(params::time_or(data(R"({"t": 4294967295})"), "t", 0).toSecsSinceEpoch(), 4294967295LL)
        << "a time after 2038 written unsigned";
    // Unlike text_or, this reader does return its default for a wrong type.
    EXPECT_EQ(params::time_or(data(R"({"t": "x"})"), "t", 5).toSecsSinceEpoch(), 5);
}

// An id list holds each id once; the runner bounds how many (command_fields.h), counting as
// the list's reader counts.
TEST(CommandParams, IdListsHoldEachIdOnce)
{
    struct Case {
        const char* name;
        QJsonObject data;
        std::vector<int> ids;
        bool over_the_bound;
    };
    // The ids 1 up to the bound, the same as listOf gives when all its elements differ.
    std::vector<int> wholeBound(params::kMaxIdsPerList);
    for (int i = 0; i < params::kMaxIdsPerList; ++i)
        wholeBound[size_t(i)] = i + 1;
    // In the first case 2.6, true, null and "x" all read as 0, and "3" repeats 3, so eight
    // elements leave 3, 1, 0.
    const Case cases[] = {
        {"elements read as int_list reads them, each value once in first order",
         data(R"({"l": [3, 1, "3", 2.6, true, null, "x", 1]})"), {3, 1, 0}, false},
        {"one id in place of the array", data(R"({"l": 5})"), {5}, false},
        {"neither an array nor an id", data(R"({"l": true})"), {}, false},
        {"absent", data(R"({})"), {}, false},
        {"exactly the bound", listOf(params::kMaxIdsPerList, params::kMaxIdsPerList), wholeBound, false},
        {"long, but few different ids", listOf(3 * params::kMaxIdsPerList, 2), {1, 2}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(params::id_list(c.data, "l"), c.ids) << c.name;
        // toArray() of a value that is no array is empty, so a single id in place of a list never
        // counts as over the bound.
        EXPECT_EQ(params::more_different_ids_than(c.data.value("l").toArray(), params::kMaxIdsPerList),
                  c.over_the_bound)
            << c.name;
    }
    // One different id past the bound is the smallest list that must be reported; exactly the
    // bound, in the table above, must not be.
    EXPECT_TRUE(params::more_different_ids_than(
        listOf(params::kMaxIdsPerList + 1, params::kMaxIdsPerList + 1).value("l").toArray(), params::kMaxIdsPerList));
    // Repeats are dropped and first order is kept here too: 3, 1, 3 gives two entries.
    EXPECT_EQ(params::enum_list<EntryType>(data(R"({"l": [3, 1, 3]})"), "l"),
              (std::vector<EntryType>{EntryType::ULAPP, EntryType::UL_Uniq}));
}

// A text is split at its commas without trimming, and empty pieces are dropped. In an array,
// numbers and booleans become their text, yet a number standing alone gives no key.
TEST(ExtractApiKeys, ArraysTextsAndWhatGivesNoKey)
{
    struct Case {
        const char* name;
        const char* json; // the value of "api_key" inside {"v": …}
        std::vector<QString> keys;
    };
    const Case cases[] = {
        {"array of two", R"(["a", "b"])", {"a", "b"}},
        {"one text holding two", R"("a,b")", {"a", "b"}},
        {"blank after the comma stays", R"("a, b")", {"a", " b"}},
        {"whole number in an array", R"([12345])", {"12345"}},
        {"fraction in an array", R"([1.5])", {"1.5"}},
        {"booleans in an array", R"([true, false])", {"true", "false"}},
        {"null, object and array elements give no key", R"([null, {}, [], "k"])", {"k"}},
        {"bare number gives no key", R"(12345)", {}},
        {"empty array", R"([])", {}},
        {"empty text", R"("")", {}},
        {"empty pieces are dropped", R"(",a,,b,")", {"a", "b"}},
        {"empty text in an array", R"(["", "c"])", {"c"}},
    };
    for (const Case& c : cases) {
        // The value is wrapped in an object because QJsonDocument parses only an object or an
        // array at the top level; a bare "a,b" or 12345 would be lost.
        const QJsonValue v = QJsonDocument::fromJson(QByteArray("{\"v\": ") + c.json + "}").object().value("v");
        EXPECT_EQ(ExtractApiKeys(v), c.keys) << c.name;
        // FirstApiKey must agree with the front of the full list. QString's comparison treats null
        // and empty as equal, so either is accepted when there is no key.
        EXPECT_EQ(FirstApiKey(v), c.keys.empty() ? QString() : c.keys.front()) << c.name;
    }
    // Undefined is what QJsonObject::value() returns for a member that is not there.
    EXPECT_TRUE(ExtractApiKeys(QJsonValue(QJsonValue::Undefined)).empty()) << "absent";
    EXPECT_EQ(FirstApiKey(QJsonValue(QJsonValue::Undefined)), QString()) << "absent";
}

TEST(LogMasking, SecretsAreMaskedAtAnyDepthAndTheRestStays)
{
    // Secrets are placed at the top, in a nested object, inside an array and in an object within a
    // list, so masking that stops at the first level fails.
    const QJsonObject masked = masked_for_log(
        data(R"({"msg_type": "dl", "api_key": "secret", "data": {"api_key": ["k1"], "payload": "00KEY", "modem_id": 5,
                 "list": [{"key": "0011"}]}})"));
    // Compact form writes no blank after a colon, which the searches for "modem_id":5 and
    // "msg_type":"dl" below rely on.
    const QByteArray text = QJsonDocument(masked).toJson(QJsonDocument::Compact);
    // Only the absence of the secret is checked, so the mask's own text may change freely as long
    // as it holds none of these pieces.
    EXPECT_FALSE(text.contains("secret"));
    EXPECT_FALSE(text.contains("k1"));
    EXPECT_FALSE(text.contains("00KEY"));
    EXPECT_FALSE(text.contains("0011"));
    EXPECT_TRUE(text.contains(R"("modem_id":5)"));
    EXPECT_TRUE(text.contains(R"("msg_type":"dl")"));
}
