// The bounds of every command's request fields over the broker, with the engine and the
// storage of a running server: the table walk sends each bounded field of every command one
// step over its bound (and a name with a control character, a downlink id of another type,
// and to every number field a fraction, a text, a boolean and null) and reads an error naming
// the field, with nothing handed to the engine or stored; a phy list of three million numbers
// is refused whole; a device or station id above 2^31-1 names one device or station, in a
// single field or a list of every command that takes one, in either of its forms.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <functional>
#include <sqlite3.h>

#include "api_broker_fixture.h"
#include "bs.h"
#include "command_fields.h"
#include "command_table.h"
#include "dbman.h"
#include "storage_inbox.h"
#include "ibs_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "idlapp_repository.h"
#include "iultr_repository.h"
#include "json_man.h"
#include "rabbit_api_man.h"
#include "test_env.h"
#include "vantri_dev.h"
#include "vantri_man.h"

using request_fields::field;

namespace {

const QList<client_model> kAdminScope{client_model{QStringLiteral("check"), 0, client_model::admin}};
const QString kIntegrationExchange = QStringLiteral("kaldri.auth");
constexpr quint32 kHighModem = 2147483649u; // 2^31 + 1: written -2147483647 by the server
constexpr quint32 kHighStation = 4294967294u; // 2^32 - 2: -2 in its signed form

vantri_dev_model device(quint32 id)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.vantri_ver = 4;
    d.hw_type = QStringLiteral("meter");
    d.protocol = QStringLiteral("water");
    d.prot_model.dl_mode = vantri_mode_t::CRX;
    for (int i = 0; i < vantri_dev_model::key_size; ++i)
        d.key[size_t(i)] = quint8(0xA0 + i);
    return d;
}

// One value a field must refuse, and what its refusal says besides the field's name.
struct Probe {
    QString name;
    QJsonValue value;
    QString says;
};

QJsonArray repeated(int count, const QJsonValue& value)
{
    QJsonArray a;
    for (int i = 0; i < count; ++i)
        a.append(value);
    return a;
}

QJsonArray counting(int count)
{
    QJsonArray a;
    for (int i = 1; i <= count; ++i)
        a.append(i);
    return a;
}

// The values one step over each bound `f` declares; a record's fields are walked apart.
std::vector<Probe> overItsBounds(const field& f)
{
    std::vector<Probe> out;
    if (f.required_text)
        out.push_back({"a number for a text", 5, "must be a non-empty string"});
    if (f.only_its_forms) {
        const char* says = f.text ? "must be a text" : "must be an array";
        out.push_back({"a number for its kind", 5, says});
        out.push_back({"a boolean for its kind", false, says});
        out.push_back({"an object for its kind", QJsonObject{{"a", 1}}, says});
    }
    if (f.text) {
        const int n = f.text->max_bytes;
        out.push_back({QStringLiteral("%1 bytes").arg(n + 1), QString(n + 1, 'x'),
                       QStringLiteral("is longer than %1 bytes").arg(n)});
        if (f.text->form == client_text::Form::name)
            out.push_back({"a line feed", QStringLiteral("a\nb"), "holds a control character"});
    }
    if (f.number) {
        const QString says = f.number->whole ? "must be a whole number" : "must be a number";
        if (f.number->whole || f.number->min < f.number->max) {
            out.push_back({"one over", f.number->max + 1, says});
            out.push_back({"one under", f.number->min - 1, says});
        }
        if (f.number->whole)
            out.push_back({"a fraction", 2.5, says});
        if (f.number->id_texts) {
            // An id is taken as a text of its decimal digits, and only so.
            out.push_back({"a text beyond 32 bits", "4294967296", says});
            out.push_back({"a text with a plus sign", "+2", says});
            out.push_back({"a text with a fraction", "2.0", says});
        } else {
            out.push_back({"a text of digits", "2", says});
        }
        if (!f.number->booleans)
            out.push_back({"a boolean", true, says});
        out.push_back({"null", QJsonValue(QJsonValue::Null), says});
    }
    if (f.array) {
        const int n = f.array->max_elements;
        if (f.array->different_ids)
            out.push_back({QStringLiteral("%1 different ids").arg(n + 1), counting(n + 1), "Too many ids"});
        else
            out.push_back({QStringLiteral("%1 elements").arg(n + 1), repeated(n + 1, 0), "holds more than"});
        if (f.array->element_text)
            out.push_back({"an element too long", QJsonArray{QString(f.array->element_text->max_bytes + 1, 'k')},
                           "is longer than"});
        if (f.array->element) {
            out.push_back({"a fraction element", QJsonArray{21, 21.5}, "element 1 of"});
            out.push_back({"a boolean element", QJsonArray{21, true}, "element 1 of"});
        }
    }
    return out;
}

// A stored file's every row, but the message statistics the storage manager counts on its own.
QByteArray storedRows(const QString& file)
{
    sqlite3* db = nullptr;
    QByteArray out;
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "unreadable";
    }
    QStringList tables;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name <> 'stats' ORDER BY name", -1,
                       &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW)
        tables << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    for (const QString& table : tables) {
        out += table.toUtf8() + ":\n";
        sqlite3_prepare_v2(db, QStringLiteral("SELECT * FROM \"%1\" ORDER BY 1").arg(table).toUtf8().constData(), -1,
                           &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                const void* blob = sqlite3_column_blob(s, c);
                out += QByteArray(static_cast<const char*>(blob), sqlite3_column_bytes(s, c)).toHex() + '|';
            }
            out += '\n';
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

class RequestFields : public ApiBrokerFixture {
protected:
    // Devices 10, 11, 12 and kHighModem, stations 1 and 2, a stored message of device 10; an
    // administrator, "user-key" with device 10, "high-key" with kHighModem. The engine hands
    // what it keeps to storage, as in the server, and every hand-over is counted. `more`
    // stores more before the engine is built.
    void startWith(const std::function<void()>& more = {})
    {
        Options options;
        options.settings.insert("DBMAN/DEVICES_DEL_GRANTED", "true");
        prepare(options);
        if (more)
            more();
        auto devices = database().CreateDevRepository(kAdminScope);
        for (quint32 id : {10u, 11u, 12u, kHighModem})
            devices->CreateDevice(device(id));
        auto stations = database().CreateBSRepository(kAdminScope);
        for (quint32 id : {1u, 2u}) {
            bs_model s;
            s.bs_id = id;
            stations->CreateStation(s);
        }
        ultr_model m;
        m.modem_id = 10;
        m.station_id = 1;
        m.iterator = 1;
        m.payload = QByteArray::fromHex("01");
        m.type = EntryType::ULAPP;
        m.time_detected = m.time_saved = QDateTime::fromSecsSinceEpoch(1000, Qt::UTC);
        database().CreateUltrRepository(kAdminScope)->AddMessage(m);
        addClient("admin-key", client_model::admin);
        addClient("user-key", client_model::user, {10});
        addClient("high-key", client_model::user, {static_cast<int>(kHighModem)});
        start(options);
        bindQueueTo(kIntegrationExchange);

        VantriMan* e = &engine();
        DBMan* storage = storagePtr().get();
        QObject::connect(e, &VantriMan::db_save_set, storage->inbox(), &StorageInbox::saveSet, Qt::QueuedConnection);
        QObject::connect(e, &VantriMan::db_add_or_update_client_info, storage, &DBMan::addOrUpdateClientInfo,
                         Qt::QueuedConnection);
        QObject::connect(e, &VantriMan::db_save_or_create_all_devices_params, storage, &DBMan::saveOrCreateDevices,
                         Qt::QueuedConnection);
        QObject::connect(e, &VantriMan::db_delete_devices, storage, &DBMan::delete_devices, Qt::QueuedConnection);
        QObject::connect(e, &VantriMan::db_delete_stations, storage, &DBMan::delete_stations, Qt::QueuedConnection);
        QObject::connect(e, &VantriMan::db_save_set, [this](const SaveSet& set) { handedOver += set.isEmpty() ? 0 : 1; });
        // An integration envelope whose every record was left out still makes its engine call,
        // with nothing in it.
        QObject::connect(e, &VantriMan::db_add_or_update_client_info, [this](const dev_clients_t& d, const dev_clients_t& s) {
            handedOver += d.isEmpty() && s.isEmpty() ? 0 : 1;
        });
        QObject::connect(e, &VantriMan::db_save_or_create_all_devices_params,
                         [this](const dev_params_t& d) { handedOver += d.isEmpty() ? 0 : 1; });
        QObject::connect(e, &VantriMan::db_delete_devices, [this](const dev_list_t& d) { handedOver += d.isEmpty() ? 0 : 1; });
        QObject::connect(e, &VantriMan::db_delete_stations, [this](const dev_list_t& d) { handedOver += d.isEmpty() ? 0 : 1; });
        QObject::connect(e, &VantriMan::rabbit_update_dl_statuses,
                         [this](const dlapp_model& r, const vantri_dev_model&) { downlinks.push_back(r); });
    }

    // What the engine holds of every device and station, as text.
    QByteArray engineState()
    {
        QByteArray out;
        for (quint32 id : {10u, 11u, 12u, kHighModem, 500u})
            out += engine().findDevice(id)
                ? QJsonDocument(JSONMan::toJson<vantri_dev_model>(engine().findDevice(id)->model())).toJson()
                : "none";
        for (quint32 id : {1u, 2u, 80u})
            out += engine().findStation(id)
                ? QJsonDocument(JSONMan::toJson<bs_model>(engine().findStation(id)->get_model())).toJson()
                : "none";
        out += engine().isTimeSyncLocked() ? "locked" : "unlocked";
        return out;
    }

    QByteArray stored() { return storedRows(path("main.db3")); }

    // The data of a request of `type` whose every field keeps its bound, and which would change
    // what the engine or storage hold if it were taken.
    static QJsonObject takenData(const QString& type)
    {
        QJsonObject d{{"api_key", "admin-key"}};
        if (type == "dl" || type == "send_dl") {
            d.insert("modem_id", 10);
            d.insert("payload", "01");
        } else if (type == "deletemessage") {
            d = QJsonObject{{"api_key", "admin-key"}, {"time_detected", 1000}, {"modem_id", 10},
                            {"type", 3}, {"station_id", 1}, {"iter", 1}};
        } else if (type == "deletedevice") {
            d.insert("dev_ids", QJsonArray{12});
        } else if (type == "deletestation") {
            d.insert("bs_ids", QJsonArray{2});
        }
        return d;
    }
    // A record of `type` under `key` that would change what is held if it were taken.
    static QJsonObject takenRecord(const QString& type, const QString& key)
    {
        if (key == "device_array" || type == "device_parameters")
            return {{"modem_id", 10}, {"hw_type", "walked"}};
        if (key == "bs_array" || type == "bs_parameters")
            return {{"bs_id", 1}, {"comment", "walked"}};
        if (type == "clients_devices")
            return {{"api_key", "walked-client"}, {"modem_ids", QJsonArray{10}}};
        return {{"api_key", "walked-client"}, {"dev_id", QJsonArray{10}}};
    }

    // Sends `data` as `type` and returns the reply's envelope.
    QJsonObject send(const QString& type, const QJsonValue& data, bool integration)
    {
        QJsonObject request{{"msg_type", type}, {"cmd_id", "walk"}, {"data", data}, {"sender", replyKey}};
        if (!integration)
            return call(request, 30000);
        publish(request, kIntegrationExchange);
        return nextReply(30000).value_or(QJsonObject());
    }

    int handedOver = 0;
    std::vector<dlapp_model> downlinks;
};

} // namespace

// Every command of the table, every bounded field, one step over each bound: an error naming
// the field (the integration's records: the record left out with a line naming it), and the
// request has no effect at all.
TEST_F(RequestFields, EveryBoundedFieldOfEveryCommandOneStepOverItsBound)
{
    startWith();
    const QByteArray storedBefore = stored();
    const QByteArray engineBefore = engineState();
    int sent = 0;
    QStringList walked;

    for (const command_row& row : CommandTable::standard().rows()) {
        const request_fields::command_fields& command = row.fields;
        walked << row.msg_type;
        const bool integration = !command.records.empty();
        struct Placed {
            QString key;      // the field named in the fault
            QString where;    // how the request holds it
            QJsonValue data;  // the request's data
            Probe probe;
        };
        std::vector<Placed> requests;
        if (integration) {
            for (const field& f : command.records)
                for (const Probe& p : overItsBounds(f)) {
                    QJsonObject record = takenRecord(row.msg_type, QString());
                    record.insert(f.key, p.value);
                    requests.push_back({f.key, "record", QJsonArray{record}, p});
                }
        }
        for (const field& f : command.members) {
            for (const Probe& p : overItsBounds(f)) {
                QJsonObject data = takenData(row.msg_type);
                // Too many records: each of them one that would be taken.
                const bool records = f.array && !f.array->record.empty() && p.says == "holds more than";
                data.insert(f.key, records ? QJsonValue(repeated(f.array->max_elements + 1,
                                                                 takenRecord(row.msg_type, f.key)))
                                           : p.value);
                requests.push_back({f.key, "member", data, p});
            }
            if (!f.array || f.array->record.empty())
                continue;
            for (const field& member : f.array->record)
                for (const Probe& p : overItsBounds(member)) {
                    QJsonObject record = takenRecord(row.msg_type, f.key);
                    record.insert(member.key, p.value);
                    QJsonObject data = takenData(row.msg_type);
                    data.insert(f.key, QJsonArray{record});
                    requests.push_back({member.key, QStringLiteral("in a record of \"%1\"").arg(f.key), data, p});
                }
        }

        for (const Placed& r : requests) {
            const QString label = QStringLiteral("%1 %2 %3: %4").arg(row.msg_type, r.where, r.key, r.probe.name);
            SCOPED_TRACE(label.toStdString());
            ++sent;
            newLogLines();
            const QJsonObject reply = send(row.msg_type, r.data, integration);
            const QString named = QStringLiteral("\"%1\"").arg(r.key);
            if (integration) {
                const QStringList lines =
                    newLogLines().filter(QStringLiteral("%1: element 0 not taken over: ").arg(row.msg_type));
                ASSERT_EQ(lines.size(), 1);
                EXPECT_TRUE(lines.first().contains(named) && lines.first().contains(r.probe.says))
                    << lines.first().toStdString();
            } else {
                EXPECT_EQ(reply.value("msg_type").toString(), "error");
                const QString fault = reply.value("data").toString();
                EXPECT_TRUE(fault.contains(named) && fault.contains(r.probe.says)) << fault.toStdString();
            }
            EXPECT_EQ(handedOver, 0);
            EXPECT_TRUE(downlinks.empty());
            EXPECT_EQ(engineState(), engineBefore);
            EXPECT_EQ(stored(), storedBefore);
        }
    }
    EXPECT_EQ(walked.size(), int(CommandTable::standard().rows().size()));
    EXPECT_GT(sent, 400);

    // Longer than any batch waits before it is written: still nothing.
    testenv::processEventsFor(2500);
    EXPECT_EQ(handedOver, 0);
    EXPECT_EQ(engineState(), engineBefore);
    EXPECT_EQ(stored(), storedBefore);

    // The same requests within their bounds are taken: the walk refused nothing for another reason.
    EXPECT_EQ(send("device_write", QJsonObject{{"api_key", "admin-key"},
                                               {"device_array", QJsonArray{takenRecord("device_write", "device_array")}}},
                   false)
                  .value("msg_type")
                  .toString(),
              "response");
    ASSERT_TRUE(testenv::waitUntil([&] { return engine().findDevice(10)->model().hw_type == "walked"; }));
}

// A device's phy list of three million numbers (a 6 MB request) is refused whole before any
// handler reads it; the record of an integration envelope carrying one is left out alone; no
// log line quotes it.
TEST_F(RequestFields, APhyListOfThreeMillionNumbersIsRefusedAndNothingIsStored)
{
    startWith();
    const QByteArray engineBefore = engineState();
    const QJsonArray millions = repeated(3000000, 21);
    newLogLines();

    const QJsonObject reply = send(
        "device_write",
        QJsonObject{{"api_key", "admin-key"},
                    {"device_array", QJsonArray{QJsonObject{{"modem_id", 10}, {"ul_bitrates", millions}}}}},
        false);
    EXPECT_EQ(reply.value("msg_type").toString(), "error");
    EXPECT_EQ(reply.value("data").toString(), "\"ul_bitrates\" in element 0 of \"device_array\" holds more than 28 elements");

    send("device_parameters",
         QJsonArray{QJsonObject{{"modem_id", 500}, {"dl_bitrates", millions}}, QJsonObject{{"modem_id", 501}}}, true);
    ASSERT_TRUE(testenv::waitUntil([&] { return engine().findDevice(501) != nullptr; }));
    EXPECT_EQ(engine().findDevice(500), nullptr);
    const QStringList lines = newLogLines();
    EXPECT_EQ(lines.filter("device_parameters: element 0 not taken over: \"dl_bitrates\" holds more than 28 elements")
                  .size(),
              1);

    testenv::processEventsFor(1500);
    EXPECT_EQ(engineState(), engineBefore) << "device 10 as it was, device 500 not taken";
    const QList<vantri_dev_model> stored10{database().CreateDevRepository(kAdminScope)->GetDevice(10)};
    EXPECT_EQ(stored10.front().prot_model.ul_bitrates, device(10).prot_model.ul_bitrates);
    for (const QString& line : lines)
        EXPECT_LT(line.size(), 4096);
    QFile vantri(path("vantri.log"));
    if (vantri.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : vantri.readAll().split('\n'))
            EXPECT_LT(line.size(), 4096);
    }
}

// A modem id above 2^31-1 names the same device in its unsigned and its signed form, for the
// check of a command and for its action alike; beyond 32 bits it names none and is refused.
TEST_F(RequestFields, AModemIdAboveTwoToThe31NamesOneDeviceForTheCheckAndTheAction)
{
    startWith();
    const QString outOfRange = "\"modem_id\" must be a whole number from -2147483648 to 4294967295";
    struct Case {
        const char* name;
        const char* type;
        const char* key;
        QJsonValue modem;
        bool queued;
        QString error; // a part of the error when refused
    };
    const Case cases[] = {
        {"dl, unsigned form", "dl", "high-key", 2147483649.0, true, ""},
        {"dl, signed form", "dl", "high-key", -2147483647, true, ""},
        {"send_dl, unsigned form", "send_dl", "high-key", 2147483649.0, true, ""},
        {"send_dl, signed form", "send_dl", "high-key", -2147483647, true, ""},
        {"dl, another client's key", "dl", "user-key", 2147483649.0, false, "user-key"},
        {"send_dl, another client's key", "send_dl", "user-key", 2147483649.0, false, ""},
        {"dl, beyond 32 bits", "dl", "high-key", 6442450945.0, false, outOfRange},
        {"send_dl, beyond 32 bits", "send_dl", "high-key", 6442450945.0, false, outOfRange},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("high-%1").arg(++n);
        const QJsonObject data{{"api_key", c.key}, {"modem_id", c.modem}, {"payload", "01"},
                               {c.type == QString("dl") ? "status_id" : "tag_id", id}};
        const QJsonObject reply = send(c.type, data, false);
        if (!c.queued) {
            EXPECT_EQ(reply.value("msg_type").toString(), "error");
            EXPECT_TRUE(reply.value("data").toString().contains(c.error)) << reply.value("data").toString().toStdString();
            continue;
        }
        EXPECT_EQ(reply.value("msg_type").toString(), "response") << reply.value("data").toString().toStdString();
        ASSERT_TRUE(testenv::waitUntil([&] {
            return std::any_of(downlinks.cbegin(), downlinks.cend(), [&](const dlapp_model& r) { return r.tag_id == id; });
        }));
        for (const dlapp_model& r : downlinks) {
            if (r.tag_id == id) {
                EXPECT_EQ(r.modem_id, kHighModem);
            }
        }
    }
    testenv::processEventsFor(500);
    EXPECT_EQ(std::count_if(downlinks.cbegin(), downlinks.cend(),
                            [](const dlapp_model& r) { return r.status == dlapp_model::dl_queued; }),
              4);

    // device_write: its access check and its change look at the same device.
    const QJsonObject written =
        send("device_write",
             QJsonObject{{"api_key", "admin-key"},
                         {"device_array", QJsonArray{QJsonObject{{"modem_id", 2147483649.0}, {"hw_type", "high"}}}}},
             false);
    EXPECT_EQ(written.value("msg_type").toString(), "response") << written.value("data").toString().toStdString();
    ASSERT_TRUE(testenv::waitUntil([&] { return engine().findDevice(kHighModem)->model().hw_type == "high"; }));
    EXPECT_EQ(engine().findDevice(10)->model().hw_type, "meter");
}

// A station id above 2^31-1, and a device id, name one station or device in either of their
// forms, unsigned (as the server lists them) or signed, in a single field or in a list of every
// command that takes one.
TEST_F(RequestFields, AnIdAboveTwoToThe31NamesTheSameInEitherForm)
{
    startWith([this] {
        bs_model s;
        s.bs_id = kHighStation;
        database().CreateBSRepository(kAdminScope)->CreateStation(s);
        ultr_model m;
        m.modem_id = kHighModem;
        m.station_id = kHighStation;
        m.iterator = 7;
        m.payload = QByteArray::fromHex("07");
        m.type = EntryType::ULAPP;
        m.time_detected = m.time_saved = QDateTime::fromSecsSinceEpoch(2000, Qt::UTC);
        database().CreateUltrRepository(kAdminScope)->AddMessage(m);
        dlapp_model d;
        d.tag_id = QStringLiteral("high-downlink");
        d.modem_id = kHighModem;
        d.station_id = kHighStation;
        d.payload = QByteArray::fromHex("07");
        d.status = dlapp_model::dl_success;
        d.posted_time = QDateTime::fromSecsSinceEpoch(2000, Qt::UTC);
        database().CreateDlappRepository(kAdminScope)->AddMessage(d);
    });
    const QJsonValue station[] = {double(kHighStation), -2};
    const QJsonValue modem[] = {double(kHighModem), -2147483647};
    const QString form[] = {"unsigned", "signed"};
    auto reply = [this](const QString& type, const QJsonObject& data) {
        const QJsonObject r = send(type, data, false);
        EXPECT_EQ(r.value("msg_type").toString(), "response") << type.toStdString() << ": " << r.value("data").toString().toStdString();
        return QJsonDocument(r.value("data").isArray() ? QJsonDocument(r.value("data").toArray())
                                                      : QJsonDocument(r.value("data").toObject()))
            .toJson(QJsonDocument::Compact);
    };

    // Reads: both forms select the same, and what they select is the high station or device.
    struct Read {
        const char* name;
        const char* type;
        std::function<QJsonObject(const QJsonValue& station, const QJsonValue& modem)> data;
        QByteArray holds; // a part of the reply
        const char* clockField = nullptr; // a field of the reply that reads the clock, not compared
    };
    const Read reads[] = {
        {"bs: bs_ids", "bs", [](auto s, auto) { return QJsonObject{{"bs_ids", QJsonArray{s}}, {"list", "TRUE"}}; },
         "[4294967294]"},
        {"messages: bs_ids", "messages", [](auto s, auto) { return QJsonObject{{"bs_ids", QJsonArray{s}}}; },
         "\"iter\":7"},
        {"messages: devices", "messages", [](auto, auto m) { return QJsonObject{{"devices", QJsonArray{m}}}; },
         "\"iter\":7"},
        {"dl_messages: bs_ids", "dl_messages",
         [](auto s, auto) { return QJsonObject{{"bs_ids", QJsonArray{s}}, {"timefrom", 0}}; }, "high-downlink"},
        {"dl_messages: devices", "dl_messages",
         [](auto, auto m) { return QJsonObject{{"devices", QJsonArray{m}}, {"timefrom", 0}}; }, "high-downlink"},
        {"device: dev_ids", "device", [](auto, auto m) { return QJsonObject{{"dev_ids", QJsonArray{m}}, {"list", "true"}}; },
         "\"modems\":1"},
        {"device: work_bs", "device", [](auto s, auto) { return QJsonObject{{"work_bs", s}, {"list", "true"}}; },
         "\"modems\":0"},
        {"devsnr: dev_ids", "devsnr", [](auto, auto m) { return QJsonObject{{"dev_ids", QJsonArray{m}}}; }, ""},
        {"stinfo: bs_ids and dev_ids", "stinfo",
         [](auto s, auto m) { return QJsonObject{{"bs_ids", QJsonArray{s}}, {"dev_ids", QJsonArray{m}}, {"hours", 24}}; },
         "", "elapsed_ms"},
        {"sthistory: bs_ids", "sthistory", [](auto s, auto) { return QJsonObject{{"bs_ids", QJsonArray{s}}}; }, ""},
        {"ststats: bs_ids", "ststats", [](auto s, auto) { return QJsonObject{{"bs_ids", QJsonArray{s}}}; }, ""},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        QByteArray replies[2];
        for (int i = 0; i < 2; ++i) {
            QJsonObject data = r.data(station[i], modem[i]);
            data.insert("api_key", "admin-key");
            replies[i] = reply(r.type, data);
            if (r.clockField) {
                QJsonObject o = QJsonDocument::fromJson(replies[i]).object();
                EXPECT_TRUE(o.contains(r.clockField)) << replies[i].toStdString();
                o.remove(r.clockField);
                replies[i] = QJsonDocument(o).toJson(QJsonDocument::Compact);
            }
        }
        EXPECT_EQ(replies[0], replies[1]);
        EXPECT_TRUE(replies[0].contains(r.holds)) << replies[0].left(400).toStdString();
    }
    // A list as decimal digits, as the HTTP query's lists come: the same again.
    EXPECT_EQ(reply("bs", {{"api_key", "admin-key"}, {"bs_ids", QJsonArray{"4294967294"}}, {"list", "TRUE"}}),
              reply("bs", {{"api_key", "admin-key"}, {"bs_ids", QJsonArray{"-2"}}, {"list", "TRUE"}}));

    // Single fields that write or queue: each form reaches the high station.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(form[i].toStdString());
        const QString comment = "written " + form[i];
        reply("bs_write", {{"api_key", "admin-key"},
                           {"bs_array", QJsonArray{QJsonObject{{"bs_id", station[i]}, {"comment", comment}}}}});
        ASSERT_TRUE(testenv::waitUntil([&] { return engine().findStation(kHighStation)->get_model().comment == comment; }));

        const QString address = "taken over " + form[i];
        send("bs_parameters", QJsonArray{QJsonObject{{"bs_id", station[i]}, {"address", address}}}, true);
        ASSERT_TRUE(testenv::waitUntil([&] { return engine().findStation(kHighStation)->get_model().address == address; }));
        EXPECT_EQ(engine().findStation(kHighStation)->get_model().comment, comment) << "a field not named stays";
        EXPECT_EQ(engine().findStation(0), nullptr) << "no station 0 made";

        for (const char* type : {"dl", "send_dl"}) {
            const QString id = QStringLiteral("%1-to-high-station-%2").arg(type).arg(i);
            reply(type, {{"api_key", "admin-key"},
                         {"modem_id", modem[i]},
                         {"station_id", station[i]},
                         {"payload", "01"},
                         {type == QString("dl") ? "status_id" : "tag_id", id}});
            ASSERT_TRUE(testenv::waitUntil([&] {
                return std::any_of(downlinks.cbegin(), downlinks.cend(), [&](const dlapp_model& r) { return r.tag_id == id; });
            }));
            for (const dlapp_model& r : downlinks)
                if (r.tag_id == id) {
                    EXPECT_EQ(r.station_id, kHighStation) << type;
                    EXPECT_EQ(r.modem_id, kHighModem) << type;
                }
        }
    }

    // The stored message the high station heard, named by both of its ids in either form.
    auto highMessages = [this] {
        return database().CreateUltrRepository(kAdminScope)
            ->GetMessages(QDateTime::fromSecsSinceEpoch(0, Qt::UTC), QDateTime::fromSecsSinceEpoch(5000, Qt::UTC), {},
                          {static_cast<int>(kHighStation)}, {EntryType::ULAPP}, 100, false, false)
            .size();
    };
    ASSERT_EQ(highMessages(), 1u);
    reply("deletemessage", {{"api_key", "admin-key"}, {"time_detected", 2000}, {"modem_id", modem[0]}, {"type", 3},
                            {"station_id", station[1]}, {"iter", 7}});
    EXPECT_EQ(highMessages(), 0u);

    // Deletion lists: the signed form deletes what the unsigned one lists.
    reply("deletestation", {{"api_key", "admin-key"}, {"bs_ids", QJsonArray{station[1]}}});
    reply("deletedevice", {{"api_key", "admin-key"}, {"dev_ids", QJsonArray{modem[1]}}});
    ASSERT_TRUE(testenv::waitUntil([&] { return !engine().findStation(kHighStation) && !engine().findDevice(kHighModem); }));
}

// A request whose text gives a key twice in one object, at any depth, or holds a number no
// double holds, is answered with an error naming the field (such a number used to make the
// whole request unreadable: no answer, no line), with its Warning line, and nothing of it
// takes effect: a record with "dl_strength" twice does not store the second.
TEST_F(RequestFields, ARepeatedKeyOrANumberNoDoubleHoldsIsRefusedNamingTheField)
{
    startWith();
    const QByteArray storedBefore = stored();
    const QByteArray engineBefore = engineState();
    const QString twice = " is given more than once";
    const QString range = " is a number out of a double's range";
    struct Case {
        const char* name;
        QByteArray envelope; // the request's text after {"sender":…,"cmd_id":"text-fault",
        QString fault;
        bool integration = false;
    };
    const Case cases[] = {
        {"dl_strength twice in a device record",
         R"("msg_type":"device_write","data":{"api_key":"admin-key","device_array":[{"modem_id":10,"dl_strength":1,"dl_strength":2}]}})",
         "\"dl_strength\" in element 0 of \"device_array\"" + twice},
        {"modem_id twice in a device record",
         R"("msg_type":"device_write","data":{"api_key":"admin-key","device_array":[{"modem_id":10,"modem_id":11,"hw_type":"x"}]}})",
         "\"modem_id\" in element 0 of \"device_array\"" + twice},
        {"a station record's comment twice, in the second record",
         R"("msg_type":"bs_write","data":{"api_key":"admin-key","bs_array":[{"bs_id":1},{"bs_id":2,"comment":"a","comment":"b"}]}})",
         "\"comment\" in element 1 of \"bs_array\"" + twice},
        {"a key twice in the data", R"("msg_type":"deletedevice","data":{"api_key":"admin-key","dev_ids":[12],"dev_ids":[11]}})",
         "\"dev_ids\"" + twice},
        {"a key twice in the envelope", R"("msg_type":"messages","msg_type":"messages","data":{"api_key":"admin-key"}})",
         "\"msg_type\"" + twice},
        {"an integration record's key twice",
         R"("msg_type":"device_parameters","data":[{"modem_id":500,"hw_type":"a","hw_type":"b"}]})",
         "\"hw_type\" in element 0" + twice, true},
        {"limit 1e400", R"("msg_type":"messages","data":{"api_key":"admin-key","limit":1e400}})", "\"limit\"" + range},
        {"limit 1e-400", R"("msg_type":"messages","data":{"api_key":"admin-key","limit":1e-400}})", "\"limit\"" + range},
        {"1e309 in a device record",
         R"("msg_type":"device_write","data":{"api_key":"admin-key","device_array":[{"modem_id":10,"dl_base_freq":1e309}]}})",
         "\"dl_base_freq\" in element 0 of \"device_array\"" + range},
        {"1e400 in an id list", R"("msg_type":"deletedevice","data":{"api_key":"admin-key","dev_ids":[12,1e400]}})",
         "element 1 of \"dev_ids\"" + range},
        {"a request without data", R"("msg_type":"messages","api_key":"admin-key","limit":-1e400})", "\"limit\"" + range},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newLogLines();
        publishRaw("{\"sender\":\"" + replyKey.toUtf8() + "\",\"cmd_id\":\"text-fault\"," + c.envelope,
                   c.integration ? kIntegrationExchange : QString());
        const std::optional<QJsonObject> reply = nextReply(30000);
        ASSERT_TRUE(reply) << "every request is answered";
        EXPECT_EQ(reply->value("msg_type").toString(), "error");
        EXPECT_EQ(reply->value("data").toString(), c.fault);
        EXPECT_EQ(reply->value("cmd_id").toString(), "text-fault");
        EXPECT_EQ(newLogLines().filter("request refused: " + c.fault).size(), 1);
    }
    testenv::processEventsFor(1500);
    EXPECT_EQ(handedOver, 0);
    EXPECT_EQ(engineState(), engineBefore);
    EXPECT_EQ(stored(), storedBefore);
}

// A single id is taken in the forms an id list takes: a number, or a text of its decimal
// digits (it used to be refused as a text), in its signed or unsigned form.
TEST_F(RequestFields, ASingleIdIsTakenAsATextOfDigitsAsInAList)
{
    startWith();
    const QJsonObject written =
        send("device_write",
             QJsonObject{{"api_key", "admin-key"},
                         {"device_array", QJsonArray{QJsonObject{{"modem_id", "2147483649"}, {"hw_type", "by text"}},
                                                     QJsonObject{{"modem_id", "10"}, {"hw_type", "ten"}}}}},
             false);
    EXPECT_EQ(written.value("msg_type").toString(), "response") << written.value("data").toString().toStdString();
    ASSERT_TRUE(testenv::waitUntil([&] {
        return engine().findDevice(kHighModem)->model().hw_type == "by text" && engine().findDevice(10)->model().hw_type == "ten";
    }));
    for (const char* modem : {"2147483649", "-2147483647"}) {
        SCOPED_TRACE(modem);
        const QString id = QStringLiteral("text-%1").arg(modem);
        const QJsonObject queued = send("send_dl",
                                        QJsonObject{{"api_key", "high-key"}, {"modem_id", modem}, {"station_id", "1"},
                                                    {"payload", "01"}, {"tag_id", id}},
                                        false);
        EXPECT_EQ(queued.value("msg_type").toString(), "response") << queued.value("data").toString().toStdString();
        ASSERT_TRUE(testenv::waitUntil([&] {
            return std::any_of(downlinks.cbegin(), downlinks.cend(),
                               [&](const dlapp_model& r) { return r.tag_id == id && r.modem_id == kHighModem && r.station_id == 1; });
        }));
    }
    const QJsonObject station = send(
        "bs_write",
        QJsonObject{{"api_key", "admin-key"}, {"bs_array", QJsonArray{QJsonObject{{"bs_id", "2"}, {"comment", "by text"}}}}},
        false);
    EXPECT_EQ(station.value("msg_type").toString(), "response") << station.value("data").toString().toStdString();
    ASSERT_TRUE(testenv::waitUntil([&] { return engine().findStation(2)->get_model().comment == "by text"; }));
}

// A write answered success changed every field it named but those the server keeps: the
// answer names them, and what it names stayed as the server holds it. A record read and
// written back whole is taken.
TEST_F(RequestFields, AWriteNamesTheFieldsTheServerKeeps)
{
    startWith();
    const QJsonObject before = JSONMan::toJson<vantri_dev_model>(engine().findDevice(10)->model());
    struct Case {
        const char* name;
        QJsonObject record;
        QJsonArray kept;
    };
    const Case cases[] = {
        {"the uplink iterator", {{"modem_id", 10}, {"crypto_iter_ul", 5}, {"dl_strength", 3}}, {"crypto_iter_ul"}},
        {"the last uplink's time", {{"modem_id", 10}, {"ul_lasttime", 1700000000}}, {"ul_lasttime"}},
        {"values a read shows and a key nobody knows",
         {{"modem_id", 10}, {"work_bs", 1}, {"pin", 7}, {"no_such_field", 1}, {"dl_strength", 4}},
         {"no_such_field", "pin", "work_bs"}},
        {"nothing kept", {{"modem_id", 10}, {"dl_strength", 5}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject reply =
            send("device_write", QJsonObject{{"api_key", "admin-key"}, {"device_array", QJsonArray{c.record}}}, false);
        EXPECT_EQ(reply.value("msg_type").toString(), "response");
        QJsonObject answer{{"result", true}};
        if (!c.kept.isEmpty())
            answer.insert("kept", c.kept);
        EXPECT_EQ(reply.value("data").toObject(), answer);
        if (c.record.contains("dl_strength")) {
            ASSERT_TRUE(testenv::waitUntil(
                [&] { return engine().findDevice(10)->model().dl_strength == c.record.value("dl_strength").toInt(); }));
        }
    }
    testenv::processEventsFor(500);
    const vantri_dev_model& now = engine().findDevice(10)->model();
    EXPECT_EQ(now.crypto_iter_ul, device(10).crypto_iter_ul);
    EXPECT_EQ(JSONMan::toJson<vantri_dev_model>(now).value("ul_lasttime"), before.value("ul_lasttime"));

    // A whole record as read, written back with one field changed: taken, the rest kept.
    QJsonObject record = JSONMan::toJson<vantri_dev_model>(engine().findDevice(10)->model());
    record.insert("hw_type", "written back");
    const QJsonObject reply =
        send("device_write", QJsonObject{{"api_key", "admin-key"}, {"device_array", QJsonArray{record}}}, false);
    EXPECT_EQ(reply.value("msg_type").toString(), "response") << reply.value("data").toString().toStdString();
    EXPECT_TRUE(reply.value("data").toObject().value("kept").toArray().contains("ul_lasttime"));
    ASSERT_TRUE(testenv::waitUntil([&] { return engine().findDevice(10)->model().hw_type == "written back"; }));

    // A station: what its form does not write is named.
    const QJsonObject station = send(
        "bs_write",
        QJsonObject{{"api_key", "admin-key"},
                    {"bs_array", QJsonArray{QJsonObject{{"bs_id", 1}, {"comment", "c"}, {"last_hb_time", 5}}}}},
        false);
    EXPECT_EQ(station.value("data").toObject(), (QJsonObject{{"result", true}, {"kept", QJsonArray{"last_hb_time"}}}));

    // The iterators: kept while the device's stored key stays, given again or not, but for a
    // downlink iterator ahead of the stored one; a new key takes both. Each row's answer is
    // checked against what the engine and then storage hold after it.
    const vantri_dev_model eleven = device(11);
    const QString sameKey =
        QByteArray(reinterpret_cast<const char*>(eleven.key.data()), int(eleven.key.size())).toHex();
    struct IterCase {
        const char* name;
        QJsonObject record;
        QJsonArray kept;
        quint32 iter_ul; // after the write
        quint32 iter_dl;
    };
    const IterCase iterCases[] = {
        {"the same key and the uplink iterator", {{"modem_id", 11}, {"key", sameKey}, {"crypto_iter_ul", 5}},
         {"crypto_iter_ul"}, 0, 0},
        {"a downlink iterator above the stored one", {{"modem_id", 11}, {"crypto_iter_dl", 0x500}}, {}, 0, 0x500},
        {"a downlink iterator below the stored one", {{"modem_id", 11}, {"crypto_iter_dl", 0x10}}, {"crypto_iter_dl"},
         0, 0x500},
        {"a downlink iterator above it only beyond 20 bits", {{"modem_id", 11}, {"crypto_iter_dl", 0x100010}},
         {"crypto_iter_dl"}, 0, 0x500},
        {"the last uplink's time", {{"modem_id", 11}, {"ul_lasttime", 1700000000}}, {"ul_lasttime"}, 0, 0x500},
        {"a new key and both iterators",
         {{"modem_id", 11}, {"key", QString(64, 'B')}, {"crypto_iter_ul", 7}, {"crypto_iter_dl", 3}}, {}, 7, 3},
    };
    for (const IterCase& c : iterCases) {
        SCOPED_TRACE(c.name);
        const QJsonObject reply =
            send("device_write", QJsonObject{{"api_key", "admin-key"}, {"device_array", QJsonArray{c.record}}}, false);
        QJsonObject answer{{"result", true}};
        if (!c.kept.isEmpty())
            answer.insert("kept", c.kept);
        EXPECT_EQ(reply.value("data").toObject(), answer);
        auto holds = [&c](const vantri_dev_model& d) {
            return d.crypto_iter_ul == c.iter_ul && d.crypto_iter_dl == c.iter_dl;
        };
        ASSERT_TRUE(testenv::waitUntil([&] { return holds(engine().findDevice(11)->model()); }));
        engine().flush_all_batches(); // the next row is judged against the stored device
        ASSERT_TRUE(
            testenv::waitUntil([&] { return holds(database().CreateDevRepository(kAdminScope)->GetDevice(11)); }));
    }
}
