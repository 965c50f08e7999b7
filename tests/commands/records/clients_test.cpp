// "clients": who may write clients (an administrator once one is stored; before that only
// the private API connection), and what reaches storage through the engine.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "as_listed.h"
#include "clients_api_handler.h"
#include "iclient_repository.h"
#include "pooled_connection.h"
#include "vantri_man_door.h"
#include "record_command_fixture.h"

using namespace recordcmd;

namespace {

// describe() sees only these keys. A test that writes a new key must add it here, or its stored()
// comparison cannot notice the client. Keep the list sorted, because its order is the order of the
// result.
const QStringList kCandidateKeys{"adm-key", "new-1", "new-2", "root", "root2", "u1", "user-a", "user-b", "x"};

// Every stored client among kCandidateKeys as "key:role:devices:stations", in key order.
QStringList describe(IClientRepository& clients)
{
    const dev_clients_t devices = clients.GetAllApiKeysAndDevices();
    const dev_clients_t stations = clients.GetAllApiKeysAndStations();
    // Takes the list by value, so sorting leaves the caller's map alone. Sorting as numbers makes
    // the text independent of the order in which storage returns the ids.
    const auto idText = [](QList<quint32> ids) {
        std::sort(ids.begin(), ids.end());
        QStringList t;
        for (quint32 id : ids)
            t << QString::number(id);
        return t.join(',');
    };
    QStringList out;
    for (const QString& key : kCandidateKeys) {
        QList<client_model> found;
        try {
            // A throw from GetClient() is read as "this key is not stored", and the key is left
            // out of the result.
            found = clients.GetClient({key});
        } catch (const std::exception&) {
            continue;
        }
        // The role appears as its number, 0 for an administrator and 1 for a user. "u1:1:10:" is
        // thus a user with device 10 and no station; a key missing from either map simply gets an
        // empty list.
        out << QStringLiteral("%1:%2:%3:%4")
                   .arg(key)
                   .arg(int(found.front().role))
                   .arg(idText(devices.value(key).second), idText(stations.value(key).second));
    }
    return out;
}

} // namespace

// write() sends a "clients" request through the handler, while stored() and adminStored() ask
// storage itself, so the reply and the effect are checked separately. Call settle() after a
// write() before reading storage, as the tests here do.
class Clients : public RecordCommandTest {
protected:
    QString write(const QString& data, bool fromPrivate = false)
    {
        // Each request gets a new handler, so no handler state carries over to the next one. A
        // refused request comes back as text starting with "error: ".
        return run([&] {
            ClientsApiHandler h(std::make_shared<pooled_connection>(), makeEngineApi(engine), nullptr);
            return testcmd::run_as_listed(h, command("clients", data), fromPrivate);
        });
    }
    QStringList stored() { return describe(*storage->CreateClientRepository()); }
    bool adminStored() { return storage->CreateClientRepository()->IsAdminExists(); }
};

TEST_F(Clients, FirstAdministratorOnlyFromThePrivateConnection)
{
    Setup s;
    s.withClients = false;
    start(s);
    // Holds an administrator and a user in one request. u1 names no role and is expected to be
    // stored as a user.
    const QString first = R"({"clients_devices":[{"api_key":"root","role":"admin"},{"api_key":"u1","dev_id":[10]}]})";
    // The second row reuses the first request: mid(1) drops its opening brace so that an "api_key"
    // member can be put in front. It names "root", the very client the request would create, and
    // that gains it nothing.
    struct Row {
        const char* name;
        QString data;
        bool fromPrivate;
        QString reply;
    } refused[] = {
        {"no key, main connection", first, false, "error: "},
        {"a key, main connection", QStringLiteral(R"({"api_key":"root",%1)").arg(first.mid(1)), false, "error: "},
    };
    for (const Row& r : refused) {
        EXPECT_EQ(write(r.data, r.fromPrivate), r.reply) << r.name;
        settle();
        // adminStored() is asked as well because stored() would miss an administrator whose key is
        // not among kCandidateKeys.
        EXPECT_FALSE(adminStored()) << r.name;
        EXPECT_TRUE(stored().isEmpty()) << r.name;
    }

    EXPECT_EQ(write(first, true), QString(R"({"result":true})"));
    settle();
    EXPECT_EQ(stored(), (QStringList{"root:0::", "u1:1:10:"}));
    // Exactly one new log line must hold this text. Its counts come from the request: root and u1
    // make 2 clients, and only root is an administrator.
    EXPECT_EQ(newLogLines()
                  .filter("no administrator stored; clients taken from the private API connection: 2 client(s), "
                          "1 administrator(s)")
                  .size(),
              1);

    EXPECT_EQ(write(R"({"clients_devices":[{"api_key":"root2","role":"admin"}]})", true), QString("error: "))
        << "once an administrator is stored, the private connection needs its key too";
    // The same element as in the refused request before it, now with root's key, so the key alone
    // makes the difference.
    EXPECT_EQ(write(R"({"api_key":"root","clients_devices":[{"api_key":"root2","role":"admin"}]})", true),
              QString(R"({"result":true})"));
    settle();
    EXPECT_EQ(stored(), (QStringList{"root:0::", "root2:0::", "u1:1:10:"}));
}

TEST_F(Clients, AccessOnceAnAdministratorIsStored)
{
    start({});
    const QStringList before = stored();
    // An unknown key on its own is named in the refusal, but next to user-a it gets the bare
    // "error: " that a plain user gets.
    struct Row {
        const char* name;
        QString data;
        QString reply;
    } table[] = {
        {"a user", R"({"api_key":"user-a","clients_devices":[{"api_key":"x","dev_id":[10]}]})", "error: "},
        {"unknown key", R"({"api_key":"nobody","clients_devices":[{"api_key":"x"}]})",
         "error: no api key(s) in db nobody"},
        {"empty key array", R"({"api_key":[],"clients_devices":[{"api_key":"x"}]})", "error: "},
        {"no key", R"({"clients_devices":[{"api_key":"x"}]})", "error: "},
        {"a user next to an unknown key", R"({"api_key":"user-a,nobody","clients_devices":[{"api_key":"x"}]})",
         "error: "},
    };
    for (const Row& r : table) {
        EXPECT_EQ(write(r.data), r.reply) << r.name;
        settle();
        EXPECT_EQ(stored(), before) << r.name;
    }
    // One administrator among several keys is enough. The element list is empty, so only the
    // access check is exercised.
    EXPECT_EQ(write(R"({"api_key":["user-a","adm-key"],"clients_devices":[]})"), QString(R"({"result":true})"))
        << "an administrator among the keys";
}

TEST_F(Clients, WhatIsWritten)
{
    Setup s;
    // Stations 1 and 2 must exist for the relations written below, while 9 stays unknown for the
    // refused row further down.
    for (quint32 id : {1u, 2u, 3u}) {
        bs_model station;
        station.bs_id = id;
        s.stations.push_back(station);
    }
    start(s);
    // user-a occurs twice, and the later element replaces the earlier one completely: device 12
    // and station 2 are gone and only device 13 remains. For new-1, the text "11" counts as a
    // number and the repeated 10 is kept once, giving "10,11".
    EXPECT_EQ(write(R"({"api_key":"adm-key","clients_devices":[
                  {"api_key":"user-a","role":"user","dev_id":[12],"bs_id":[2]},
                  {"api_key":"new-1","role":"user","dev_id":[10,"11",10],"bs_id":1},
                  {"api_key":"user-a","dev_id":[13]},
                  {"api_key":"new-2","role":"admin"}]})"),
              QString(R"({"result":true})"));
    settle();
    EXPECT_EQ(stored(), (QStringList{"adm-key:0::", "new-1:1:10,11:1", "new-2:0::", "user-a:1:13:", "user-b:1:12:3"}))
        << "the later element wins whole; one id is a list of that one; other clients untouched";

    // An element that cannot be applied, or a relation to what is not stored, refuses the whole
    // request, naming it; nothing is handed on. They used to be skipped or dropped without a word.
    const QStringList written = stored();
    // Elements are counted from 0. Where element 1 is the bad one, element 0 is a valid "x", which
    // would show up in stored() if the request were applied in part. Of the unknown devices 99 and
    // 98, the refusal names the one listed first.
    struct Row {
        const char* name;
        const char* elements;
        QString reply;
    } refused[] = {
        {"an empty key", R"([{"api_key":"x","dev_id":[10]},{"api_key":"","dev_id":[10]}])",
         "error: \"api_key\" in element 1 of \"clients_devices\" must be a non-empty string"},
        {"no key", R"([{"api_key":"x","dev_id":[10]},{"dev_id":[10]}])",
         "error: \"api_key\" in element 1 of \"clients_devices\" must be a non-empty string"},
        {"no object", R"([{"api_key":"x","dev_id":[10]},5])", "error: element 1 of \"clients_devices\" must be an object"},
        {"a device not stored", R"([{"api_key":"x","dev_id":[10,99,98]}])", "error: no dev in db 99"},
        {"a station not stored", R"([{"api_key":"x","bs_id":[1,9]}])", "error: no bs in db 9"},
        {"a list that is no list", R"([{"api_key":"x","dev_id":{"a":10}}])",
         "error: \"dev_id\" in element 0 of \"clients_devices\" must be a whole number from -2147483648 to "
         "4294967295 or an array of them"},
    };
    for (const Row& r : refused) {
        EXPECT_EQ(write(QStringLiteral(R"({"api_key":"adm-key","clients_devices":%1})").arg(r.elements)), r.reply)
            << r.name;
        settle();
        EXPECT_EQ(stored(), written) << r.name;
    }

    EXPECT_EQ(write(R"({"api_key":"adm-key"})"), QString(R"({"result":true})")) << "nothing to write";
    settle();
    // The same five clients as before: adm-key, new-1, new-2, user-a and user-b.
    EXPECT_EQ(stored().size(), 5);
}

// A role is named by one of the names a read shows ("admin", "user") or not at all (a user): any
// other refuses the whole request, naming the field, and nothing is written. Such names used to be
// stored as a user's role, whatever they said.
TEST_F(Clients, ARoleByAnyOtherNameWritesNothing)
{
    start({});
    const QStringList before = stored();
    const QString field = QStringLiteral("error: \"role\" in element 1 of \"clients_devices\" must be ");
    // A text other than the two exact names, including one that differs in case or has a leading
    // space, is told the names. Anything that is not a text is told to be one, and that includes
    // null, which does not count as a role left out.
    const struct {
        QJsonValue role;
        QString refusal;
    } rows[] = {
        {"Admin", field + "admin or user"},        {"ADMIN", field + "admin or user"},
        {"administrator", field + "admin or user"}, {"usr", field + "admin or user"},
        {"", field + "admin or user"},             {" admin", field + "admin or user"},
        {QJsonValue::Null, field + "a text"},      {0, field + "a text"},
        {true, field + "a text"},
    };
    for (const auto& [role, refusal] : rows) {
        // The first element is valid and asks for an administrator, so a request applied in part
        // would show new-1 in stored().
        const QJsonArray elements{QJsonObject{{"api_key", "new-1"}, {"role", "admin"}},
                                  QJsonObject{{"api_key", "new-2"}, {"role", role}}};
        const QString data = QString::fromUtf8(
            QJsonDocument(QJsonObject{{"api_key", "adm-key"}, {"clients_devices", elements}}).toJson(QJsonDocument::Compact));
        EXPECT_EQ(write(data), refusal) << data.toStdString();
        settle();
        EXPECT_EQ(stored(), before) << data.toStdString();
    }
    EXPECT_EQ(write(R"({"api_key":"adm-key","clients_devices":[{"api_key":"new-1","role":"admin"},
                  {"api_key":"new-2","role":"user"},{"api_key":"new-2"}]})"),
              QString(R"({"result":true})"));
    settle();
    // The new clients are appended and the list sorted again, because stored() answers in the
    // sorted order of kCandidateKeys.
    QStringList written = before + QStringList{"new-1:0::", "new-2:1::"};
    written.sort();
    EXPECT_EQ(stored(), written) << "a role named by its name, or none (a user)";
}

// A client's key is bounded (256 UTF-8 bytes) and holds no control character: a key that
// breaks either refuses the whole request, naming the element, and nothing is written.
TEST_F(Clients, AKeyAboveItsBoundOrWithAControlCharacterWritesNothing)
{
    start({});
    const QStringList before = stored();
    const QString element1 = QStringLiteral("error: \"api_key\" in element 1 of \"clients_devices\" ");
    // The bound counts bytes, not characters: U+00E9 takes two bytes in UTF-8, so 129 of them make
    // 258 bytes and are refused, although 129 is well below 256.
    struct Row {
        const char* name;
        QString key;
        QString reply;
    } table[] = {
        {"257 bytes", QString(257, 'k'), element1 + "is longer than 256 bytes"},
        {"129 two-byte characters", QString(129, QChar(0xE9)), element1 + "is longer than 256 bytes"},
        {"megabytes", QString(3 * 1024 * 1024, 'k'), element1 + "is longer than 256 bytes"},
        {"a zero character", QStringLiteral("x") + QChar(0) + QStringLiteral("y"), element1 + "holds a control character"},
        {"a line feed", QStringLiteral("x\n"), element1 + "holds a control character"},
    };
    for (const Row& r : table) {
        const QJsonArray elements{QJsonObject{{"api_key", "new-1"}, {"dev_id", QJsonArray{10}}},
                                  QJsonObject{{"api_key", r.key}, {"dev_id", QJsonArray{10}}}};
        const QJsonObject data{{"api_key", "adm-key"}, {"clients_devices", elements}};
        // toJson() escapes the zero character and the line feed, so the request stays valid JSON
        // and the refusal comes from the check of the key.
        EXPECT_EQ(write(QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact))), r.reply) << r.name;
        settle();
        // The refused keys are not in kCandidateKeys; it is new-1, from the valid first element,
        // that would reveal a partial write.
        EXPECT_EQ(stored(), before) << r.name;
    }
    // Exactly 256 bytes is still accepted, which fixes the bound from the other side.
    const QString longest(256, 'k');
    EXPECT_EQ(write(QStringLiteral(R"({"api_key":"adm-key","clients_devices":[{"api_key":"%1","dev_id":[10]}]})")
                        .arg(longest)),
              QString(R"({"result":true})"));
    settle();
    // Asks the repository directly, since this key is not one that stored() looks for.
    EXPECT_EQ(storage->CreateClientRepository()->GetClient({longest}).size(), 1);
}
