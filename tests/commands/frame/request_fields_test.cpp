// The request fields: each form of a field within its bound, a fault that names the field and
// where it stands, values of another form left to their reader; the table holding every
// command of the command table; the runner refusing a field over its bound before the handler
// looks at the request; and the one reading of a modem id.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <stdexcept>

#include "command_table.h"
#include "device_phy_list.h"
#include "exceptions.h"
#include "modem_id_field.h"
#include "phy.h"
#include "request_fields.h"

using namespace request_fields;

namespace {

field textField(const char* key, int bytes, client_text::Form form = client_text::Form::name)
{
    field f;
    f.key = QLatin1String(key);
    f.text = text_bound{bytes, form};
    return f;
}

field numberField(const char* key, double min, double max)
{
    field f;
    f.key = QLatin1String(key);
    f.number = number_bound{min, max};
    return f;
}

field arrayField(const char* key, array_bound bound)
{
    field f;
    f.key = QLatin1String(key);
    f.array = std::move(bound);
    return f;
}

// An api key list, as an array or as one comma-separated text of at most 10 bytes.
field keyText(array_bound keys)
{
    field f = arrayField("k", std::move(keys));
    f.text = text_bound{10, client_text::Form::free};
    f.text_is_list = true;
    return f;
}

bool phy(const QJsonValue& v)
{
    return device_phy_list::takes(v);
}

QJsonArray numbers(int count, int first = 1)
{
    QJsonArray a;
    for (int i = 0; i < count; ++i)
        a.append(first + i);
    return a;
}

} // namespace

TEST(RequestFields, AMemberOfAFormWithoutABoundIsLeftToItsReader)
{
    array_bound two;
    two.max_elements = 2;
    const std::vector<field> fields{textField("a", 2), textField("b", 2), numberField("n", 0, 10),
                                    arrayField("l", two)};
    EXPECT_EQ(fault_in(QJsonObject{{"a", 12345}, {"b", QJsonArray{"long text"}}, {"n", "99"}, {"l", "1,2,3"},
                                   {"undeclared", QString(100, 'x')}},
                       fields),
              "");
    EXPECT_EQ(fault_in(QJsonObject{{"a", "ok"}, {"b", "long"}}, fields), "\"b\" is longer than 2 bytes");
    EXPECT_EQ(fault_in(QJsonObject{{"a", "long"}, {"b", "long"}}, fields), "\"a\" is longer than 2 bytes")
        << "the first field in declared order";
}

TEST(RequestFields, EachFormWithinItsBound)
{
    array_bound two;
    two.max_elements = 2;
    array_bound twoIds;
    twoIds.max_elements = 2;
    twoIds.different_ids = true;
    array_bound keys;
    keys.max_elements = 3;
    keys.element_text = text_bound{4, client_text::Form::free};
    array_bound phys;
    phys.max_elements = device_phy_list::kMaxElements;
    phys.element = element_rule{&phy, "a phy channel"};
    array_bound records;
    records.max_elements = 3;
    records.record = {textField("t", 2), arrayField("p", phys)};

    struct Case {
        const char* name;
        field f;
        QJsonValue value;
        QString fault;
    };
    const Case cases[] = {
        {"number at the top", numberField("n", -5, 10), 10, ""},
        {"number one over", numberField("n", -5, 10), 11, "\"n\" must be a number from -5 to 10"},
        {"number one under", numberField("n", -5, 10), -6, "\"n\" must be a number from -5 to 10"},
        {"a fraction inside is its reader's", numberField("n", -5, 10), 2.5, ""},
        {"a fraction over the top", numberField("n", -5, 10), 10.5, "\"n\" must be a number from -5 to 10"},
        {"two elements", arrayField("l", two), QJsonArray{1, 2}, ""},
        {"three elements", arrayField("l", two), QJsonArray{1, 2, 3}, "\"l\" holds more than 2 elements"},
        {"ids: repeated, two different", arrayField("l", twoIds), QJsonArray{1, 1, "1", 2, 2.2}, ""},
        {"ids: three different", arrayField("l", twoIds), QJsonArray{1, 2, "3"},
         "Too many ids in \"l\": a list may hold at most 2 different ids"},
        {"keys within", arrayField("k", keys), QJsonArray{"abcd", 5, QJsonValue::Null}, ""},
        {"a key too long", arrayField("k", keys), QJsonArray{"abcd", "abcde"}, "element 1 of \"k\" is longer than 4 bytes"},
        {"too many keys", arrayField("k", keys), QJsonArray{"a", "b", "c", "d"}, "\"k\" holds more than 3 elements"},
        {"keys as a text within", keyText(keys), ",abcd,,b,c", ""},
        {"a key of a text too long", keyText(keys), "abcd,abcde", "element 1 of \"k\" is longer than 4 bytes"},
        {"too many keys in a text", keyText(keys), "a,b,c,d", "\"k\" holds more than 3 elements"},
        {"a key text over its whole bound", keyText(keys), "a,b,c,d,e,f,g,h", "\"k\" is longer than 10 bytes"},
        {"phys known", arrayField("p", phys), QJsonArray{0, 3, 10, 17, 20, 33, 50, 51}, ""},
        {"a text element reads as phy 0", arrayField("p", phys), QJsonArray{"21", QJsonValue::Null}, ""},
        {"phy 4 is no channel", arrayField("p", phys), QJsonArray{21, 4}, "element 1 of \"p\" is not a phy channel"},
        {"phy -1 is no channel", arrayField("p", phys), QJsonArray{-1}, "element 0 of \"p\" is not a phy channel"},
        {"phy 21.5 is no channel", arrayField("p", phys), QJsonArray{21.5}, "element 0 of \"p\" is not a phy channel"},
        {"phy 2^32+21 is no channel", arrayField("p", phys), QJsonArray{4294967317.0},
         "element 0 of \"p\" is not a phy channel"},
        {"as many phys as channels", arrayField("p", phys), QJsonArray{21, 21, 21, 21, 21, 21, 21, 21, 21, 21,
                                                                         21, 21, 21, 21, 21, 21, 21, 21, 21, 21,
                                                                         21, 21, 21, 21, 21, 21, 21, 21},
         ""},
        {"one phy more than channels", arrayField("p", phys), numbers(29, 0), "\"p\" holds more than 28 elements"},
        {"records within", arrayField("r", records), QJsonArray{QJsonObject{{"t", "ok"}}, 5, "text"}, ""},
        {"a record's text", arrayField("r", records), QJsonArray{QJsonObject{{"t", "ok"}}, QJsonObject{{"t", "no!"}}},
         "\"t\" in element 1 of \"r\" is longer than 2 bytes"},
        {"a record's phy list", arrayField("r", records), QJsonArray{QJsonObject{{"p", QJsonArray{24, 100}}}},
         "element 1 of \"p\" in element 0 of \"r\" is not a phy channel"},
        {"too many records", arrayField("r", records), QJsonArray{1, 2, 3, 4}, "\"r\" holds more than 3 elements"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fault(c.f, c.value), c.fault) << c.name;
}

// A downlink id a client names is a short text: any other would be stored as given (an id of
// another type as the empty id).
TEST(RequestFields, ADownlinkIdIsANonEmptyShortText)
{
    const QString empty = "\"tag_id\" must be a non-empty string";
    struct Case {
        const char* label;
        QJsonValue id;
        QString fault;
    };
    const Case cases[] = {
        {"a UUID", "0f8fad5b-d9cb-469f-a165-70867728950e", ""},
        {"128 bytes", QString(128, 'i'), ""},
        {"129 bytes", QString(129, 'i'), "\"tag_id\" is longer than 128 bytes"},
        {"a control character", "a\nb", "\"tag_id\" holds a control character"},
        {"empty", "", empty},
        {"a number", 5, empty},
        {"a boolean", true, empty},
        {"null names none: the server makes one", QJsonValue::Null, ""},
        {"an array", QJsonArray{"id"}, empty},
        {"an object", QJsonObject{{"id", "x"}}, empty},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fault(downlink_id("tag_id"), c.id), c.fault) << c.label;
}

// The phy channels the device lists may hold are the values the phy names name.
TEST(RequestFields, APhyChannelIsAValueWithAName)
{
    int channels = 0;
    for (int v = -5; v <= 300; ++v) {
        const bool named = !station_phy_name(static_cast<vantri_phy_channel_t>(v)).isEmpty();
        EXPECT_EQ(device_phy_list::isChannel(v), named) << v;
        channels += named ? 1 : 0;
    }
    EXPECT_EQ(channels, device_phy_list::kMaxElements);
}

TEST(RequestFields, TheTableHoldsEveryCommandOfTheCommandTable)
{
    QStringList commands, declared;
    for (const command_row& row : CommandTable::standard().rows()) {
        commands << row.msg_type;
        EXPECT_EQ(CommandTable::standard().rule(row.msg_type).fields, of(row.msg_type)) << row.msg_type.toStdString();
    }
    for (const command_fields& c : table())
        declared << c.msg_type;
    EXPECT_EQ(declared, commands);
    EXPECT_EQ(of("nothing"), nullptr);
    for (const char* integration : {"device_parameters", "clients_devices", "bs_parameters"})
        EXPECT_FALSE(of(integration)->records.empty()) << integration << ": its data is an array of records";
}

namespace {

struct Watched {
    int* before = nullptr;
    int* ran = nullptr;
    std::optional<QJsonDocument> before_access(const model::command&)
    {
        ++*before;
        return std::nullopt;
    }
};

struct WatchedDocument : Watched {
    QJsonDocument exec(const model::command&)
    {
        ++*ran;
        return QJsonDocument(QJsonObject{{"ran", true}});
    }
};

struct WatchedPromise : Watched {
    tarvex::Promise<QJsonDocument> exec(const model::command&)
    {
        ++*ran;
        return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument(QJsonObject{{"ran", true}}));
    }
};

} // namespace

// The bound comes before anything the handler does, on both kinds of handler.
TEST(RequestFields, TheRunnerRefusesAFieldOverItsBoundBeforeTheHandler)
{
    const command_fields fields{"test", {textField("name", 4)}, {}};
    access_rule rule;
    rule.fields = &fields;
    model::command over;
    over.data = QJsonDocument(QJsonObject{{"name", "fives"}});
    model::command within;
    within.data = QJsonDocument(QJsonObject{{"name", "four"}});

    int before = 0, ran = 0;
    WatchedDocument document;
    document.before = &before;
    document.ran = &ran;
    try {
        run_document_command(document, rule, over);
        ADD_FAILURE() << "not refused";
    } catch (const MessageException& e) {
        EXPECT_STREQ(e.what(), "\"name\" is longer than 4 bytes");
    }
    EXPECT_EQ(before + ran, 0);
    EXPECT_EQ(as_document(run_document_command(document, rule, within)).object().value("ran"), true);

    before = ran = 0;
    auto promise = std::make_shared<WatchedPromise>();
    promise->before = &before;
    promise->ran = &ran;
    handler_runner<WatchedPromise> runner(promise);
    runner.enforce(rule);
    EXPECT_THROW(runner.start(over), MessageException);
    EXPECT_EQ(before + ran, 0);
}

// Every command that takes a modem id reads it one way: the check and the action look at the
// same device, whichever of its two forms the client gives.
TEST(ModemId, OneReadingOfEitherForm)
{
    const QString outOfRange = "\"modem_id\" must be a number from -2147483648 to 4294967295";
    struct Case {
        const char* name;
        QJsonObject data;
        quint32 id;
        QString fault;
    };
    const Case cases[] = {
        {"a small id", {{"modem_id", 1234}}, 1234, ""},
        {"above 2^31-1", {{"modem_id", 2147483649.0}}, 2147483649u, ""},
        {"the same device written signed", {{"modem_id", -2147483647}}, 2147483649u, ""},
        {"-1 is the highest id", {{"modem_id", -1}}, 4294967295u, ""},
        {"2^32-1", {{"modem_id", 4294967295.0}}, 4294967295u, ""},
        {"-2^31", {{"modem_id", -2147483648.0}}, 2147483648u, ""},
        {"2^32", {{"modem_id", 4294967296.0}}, 0, outOfRange},
        {"below -2^31", {{"modem_id", -2147483649.0}}, 0, outOfRange},
        {"1e300", {{"modem_id", 1e300}}, 0, outOfRange},
        {"a text reads 0", {{"modem_id", "1234"}}, 0, ""},
        {"a fraction reads 0", {{"modem_id", 12.5}}, 0, ""},
        {"null reads 0", {{"modem_id", QJsonValue::Null}}, 0, ""},
        {"absent reads 0", {}, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fault_in(c.data, {modem_id_field()}), c.fault) << c.name;
        if (c.fault.isEmpty()) {
            EXPECT_EQ(read_modem_id(c.data), c.id) << c.name;
            continue;
        }
        try {
            read_modem_id(c.data);
            ADD_FAILURE() << c.name << ": read";
        } catch (const MessageException& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), c.fault) << c.name;
        }
    }
    EXPECT_EQ(read_modem_id(QJsonObject{{"dev_id", -2}}, "dev_id"), 4294967294u);
}
