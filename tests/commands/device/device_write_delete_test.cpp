// "device_write" and "deletedevice": per-item access, the shard, what reaches the engine and,
// through it, storage.
#include <QJsonArray>
#include <QJsonObject>

#include "as_listed.h"
#include "delete_device_api_handler.h"
#include "device_command_fixture.h"
#include "device_write_api_handler.h"
#include "idev_repository.h"
#include "pooled_connection.h"
#include "vantri_man_door.h"
#include "vantri_dev.h"

using namespace devicecmd;

namespace {

// The ids are chosen for what the tests ask of them. The key user-a reaches 10 and 11 but is
// refused 12, and when two instances share the devices 11 and 13 fall to instance 1 while 10
// belongs to instance 0.
std::list<vantri_dev_model> fixtureDevices()
{
    return {device(10), device(11), device(12), device(13)};
}

} // namespace

// Each call runs a new handler against the fixture's engine and shard and gives the reply as text,
// either compact JSON or "error: ...", which the tests compare whole. The reply can come before
// the change is applied, so a test calls settle() before it looks at the engine and
// settleAndSave() before it reads a written row back from storage.
class DeviceWrite : public DeviceCommandTest {
protected:
    // The handler is built around the running engine, so start() has to come first. A new one per
    // call means that no state of a handler carries over from one write to the next.
    QString write(const QString& data)
    {
        return run([&] {
            DeviceWriteApiHandler h(std::make_shared<pooled_connection>(), makeEngineApi(engine), nullptr);
            return testcmd::run_as_listed(h, command("device_write", data), false, shard);
        });
    }
    // Takes the same path as write(), only with the handler's constructor arguments the other way
    // round: engine first, then connection.
    QString remove(const QString& data)
    {
        return run([&] {
            DeleteDeviceApiHandler h(makeEngineApi(engine), std::make_shared<pooled_connection>());
            return testcmd::run_as_listed(h, command("deletedevice", data), false, shard);
        });
    }
    // Asks storage under the administrator's scope, so the answer does not depend on the key the
    // command under test was sent with.
    bool storedDevice(int id) { return storage->CreateDevRepository(kAdminScope)->IsDeviceExists(id); }
    // Reads the row afresh on each call, so it shows what has been saved by then. For a device
    // that may be gone, ask storedDevice() instead.
    vantri_dev_model storedRow(int id) { return storage->CreateDevRepository(kAdminScope)->GetDevice(id); }
    // The reference points into the protocol object of a device the engine holds, and nothing is
    // checked on the way, so use it just for ids the engine has.
    const vantri_prot_model& engineSettings(quint32 id) { return *engineDevice(id)->protocol().model(); }
};

// Follows one write to the three places where its fields must arrive: the settings the protocol
// works with, the engine's device model and the stored row. A change that reached the model alone
// would pass the checks on frequency and hardware type but fail those on mode and phy.
TEST_F(DeviceWrite, ChangesReachTheEngineAndStorage)
{
    start(fixtureDevices());
    EXPECT_EQ(write(R"({"api_key":"adm-key","device_array":[{"modem_id":10,"dl_mode":"CRX",
                         "dl_base_freq":869500000,"hw_type":"meter-2","dl_phy":"DL_DBPSK_400_PROT_E"}]})"),
              QString(R"({"result":true})"));
    settleAndSave();
    EXPECT_EQ(engineSettings(10).dl_mode, vantri_mode_t::CRX) << "the protocol engine downlinks in the new mode";
    EXPECT_EQ(engineSettings(10).dl_phy, DL_DBPSK_400_PROT_E);
    EXPECT_EQ(engineDevice(10)->model().dl_base_freq, 869500000);
    EXPECT_EQ(engineDevice(10)->model().hw_type, QString("meter-2"));
    // The request names no keys, so the list the device started with has to survive the write.
    EXPECT_EQ(engineDevice(10)->model().apikeys, (QList<QString>{kUserA})) << "the engine keeps its key list";
    EXPECT_EQ(storedRow(10).dl_base_freq, 869500000) << "and has storage save the change";
    EXPECT_EQ(storedRow(10).prot_model.dl_mode, vantri_mode_t::CRX);
    // The log shows the id in hexadecimal, so device 10 appears as A. One element must leave
    // exactly one such line.
    EXPECT_TRUE(newLogLines().filter("VantriMan: external device update ID: A").size() == 1);
}

// Each row checks the reply and also the exact set of devices changed. A request that is refused
// but still lets an earlier element through would give the right reply and fail on the second
// check.
TEST_F(DeviceWrite, PerItemAccessAndSkips)
{
    start(fixtureDevices());
    struct Row {
        const char* name;
        QString data;
        QString reply;
        QList<quint32> changed;  // devices whose hardware type became "new"
    } rows[] = {
        {"no array", R"({"api_key":"adm-key"})", R"({"result":true})", {}},
        {"not an array", R"({"api_key":"adm-key","device_array":{"modem_id":10,"hw_type":"new"}})",
         "error: \"device_array\" must be an array", {}},
        {"an element without modem_id refuses the whole request",
         R"({"api_key":"user-a","device_array":[{"modem_id":11,"hw_type":"new"},{"hw_type":"new"}]})",
         "error: \"modem_id\" in element 1 of \"device_array\" is missing", {}},
        {"an element that is no object refuses the whole request",
         R"({"api_key":"user-a","device_array":[{"modem_id":11,"hw_type":"new"},5]})",
         "error: element 1 of \"device_array\" must be an object", {}},
        {"an inaccessible element refuses the whole request, naming the device",
         R"({"api_key":"user-a","device_array":[{"modem_id":10,"hw_type":"new"},{"modem_id":12,"hw_type":"new"},
            {"modem_id":11,"hw_type":"new"}]})",
         "error: Not authorized: device 12", {}},
        {"a device not stored refuses the whole request",
         R"({"api_key":"adm-key","device_array":[{"modem_id":10,"hw_type":"new"},{"modem_id":99}]})",
         "error: no dev in db 99", {}},
        {"the elements of one request", R"({"api_key":"user-a","device_array":[{"modem_id":10,"hw_type":"new"},
            {"modem_id":11,"hw_type":"new"}]})",
         R"({"result":true})", {10, 11}},
        {"modem_id as a text of its digits, as in an id list",
         R"({"api_key":"adm-key","device_array":[{"modem_id":"10","hw_type":"new"}]})", R"({"result":true})", {10}},
        {"modem_id as another text is refused",
         R"({"api_key":"adm-key","device_array":[{"modem_id":"10a","hw_type":"new"}]})",
         "error: \"modem_id\" in element 0 of \"device_array\" must be a whole number from -2147483648 to 4294967295",
         {}},
        {"unknown key", R"({"api_key":"nobody","device_array":[{"modem_id":10,"hw_type":"new"}]})",
         "error: no api key(s) in db nobody", {}},
    };
    for (const Row& r : rows) {
        // The rows share one engine, and a row that succeeds leaves "new" behind, so all four
        // devices are put back first. This resets the engine's copy only, which is also the only
        // copy compared below.
        for (quint32 id : {10u, 11u, 12u, 13u})
            engineDevice(id)->mutable_model().hw_type = QStringLiteral("meter");
        EXPECT_EQ(write(r.data), r.reply) << r.name;
        // Needed for the refused rows too: a change passed on by mistake must have had time to
        // reach the engine before its absence means anything.
        settle();
        // Compares in both directions. For the row that writes 10 and 11, those two must read
        // "new" while 12 and 13 must still differ from it.
        for (quint32 id : {10u, 11u, 12u, 13u})
            EXPECT_EQ(engineDevice(id)->model().hw_type == "new", r.changed.contains(id)) << r.name << " device " << id;
    }
}

// A write changes the fields it names and no other, whatever else is in flight for the
// device: of two writes that both read the device before either was applied, each keeps its
// field, in the engine and in storage.
TEST_F(DeviceWrite, TwoWritesInFlightTogetherKeepBothFields)
{
    start(fixtureDevices());
    // Nothing settles between this write and the next, and that is what puts both in flight
    // together. A settle() here would turn the test into two plain writes in sequence.
    EXPECT_EQ(write(R"({"api_key":"adm-key","device_array":[{"modem_id":10,"dl_base_freq":446000000}]})"),
              QString(R"({"result":true})"));
    // Not yet stored: the second write reads the row as it was before the first.
    EXPECT_EQ(write(R"({"api_key":"adm-key","device_array":[{"modem_id":10,"ul_base_freq":868900000}]})"),
              QString(R"({"result":true})"));
    settleAndSave();
    // If a write handed on the whole row it had read, the second would carry the old dl_base_freq
    // and undo the first. Both values survive only when each write carries just the field it
    // names.
    EXPECT_EQ(engineDevice(10)->model().dl_base_freq, 446000000);
    EXPECT_EQ(engineDevice(10)->model().ul_base_freq, 868900000);
    EXPECT_EQ(storedRow(10).dl_base_freq, 446000000);
    EXPECT_EQ(storedRow(10).ul_base_freq, 868900000);
    EXPECT_EQ(storedRow(10).hw_type, device(10).hw_type) << "a field neither named stays";
}

// Every text a device row takes is bounded (UTF-8 bytes, a bound no real value reaches) and,
// being an id, key or name, holds no control character. One element breaking a rule refuses
// the whole request, naming the field and the element, before any element takes effect.
TEST_F(DeviceWrite, ATextAboveItsBoundRefusesTheWholeRequest)
{
    start(fixtureDevices());
    // Builds two elements: a valid one for device 10, then device 11 with the text under test. The
    // valid one comes first so that applying elements one by one would show on device 10. Going
    // through QJsonDocument escapes the control characters, so the request stays valid JSON and
    // the refusal comes from the field rule, not from the parser.
    auto request = [](const char* key, const QString& value) {
        const QJsonArray elements{QJsonObject{{"modem_id", 10}, {"hw_type", "first"}},
                                  QJsonObject{{"modem_id", 11}, {QLatin1String(key), value}}};
        return QString::fromUtf8(QJsonDocument(QJsonObject{{"api_key", "adm-key"}, {"device_array", elements}})
                                     .toJson(QJsonDocument::Compact));
    };
    const struct {
        const char* key;
        int bound;
    } fields[] = {
        {"hw_type", 64},  {"protocol", 64},    {"dl_mode", 64},    {"dl_phy", 64},
        {"ul_phy", 64},   {"tx_antenna", 64}, {"rx_antenna", 64}, {"key", 256},
    };
    // Elements count from 0, so element 1 is device 11. The field's name fills the placeholder,
    // and each check appends the rule that was broken.
    const QString element1 = QStringLiteral("error: \"%1\" in element 1 of \"device_array\" ");
    for (const auto& f : fields) {
        engineDevice(10)->mutable_model().hw_type = QStringLiteral("meter");
        // One byte over: 65 letters for a bound of 64, or 257 for "key".
        EXPECT_EQ(write(request(f.key, QString(f.bound + 1, 'x'))),
                  element1.arg(f.key) + QStringLiteral("is longer than %1 bytes").arg(f.bound))
            << f.key;
        // U+00E9 takes two bytes in UTF-8. For a bound of 64 this makes 33 characters but 66
        // bytes, so counting characters would wrongly let it pass; for 256 it is 129 characters
        // and 258 bytes.
        EXPECT_EQ(write(request(f.key, QString(f.bound / 2 + 1, QChar(0xE9)))),
                  element1.arg(f.key) + QStringLiteral("is longer than %1 bytes").arg(f.bound))
            << f.key << ": bytes, not characters";
        // Both ends of the control range and a tab from its middle. The zero character stands
        // after a letter, so a check that stopped at a terminating zero would miss it.
        for (const QChar c : {QChar(0), QChar(9), QChar(0x1F)})
            EXPECT_EQ(write(request(f.key, QStringLiteral("a") + c)), element1.arg(f.key) + "holds a control character")
                << f.key << " " << c.unicode();
        settle();
        EXPECT_EQ(engineDevice(10)->model().hw_type, QString("meter")) << f.key << ": the element before took no effect";
    }
    // This text breaks both rules, and the reply must name the length, not the control character.
    // Each character is escaped as six in the JSON, so the request comes to about 18 MiB.
    EXPECT_EQ(write(request("hw_type", QString(3 * 1024 * 1024, QChar(1)))),
              element1.arg("hw_type") + "is longer than 64 bytes");

    // At the bound, with any character above the control range: taken and stored.
    const QString widest = QString(31, QChar(0xE9)) + QStringLiteral("\x7F\x7F");
    // 31 characters of two bytes and two of one byte make 64, exactly the bound. 0x7F is taken
    // although Unicode classes it as a control character, because the rule here covers only the
    // range below the space.
    EXPECT_EQ(write(request("hw_type", widest)), QString(R"({"result":true})"));
    settleAndSave();
    // Both elements have to arrive, which shows that the refusals above came from the texts and
    // not from the shape of the request.
    EXPECT_EQ(storedRow(11).hw_type, widest);
    EXPECT_EQ(storedRow(10).hw_type, QString("first"));
}

// Rows stored before the bounds keep their texts: a write that does not name them passes.
TEST_F(DeviceWrite, ARowStoredAboveABoundIsStillWritten)
{
    vantri_dev_model old = device(10);
    // Far above the 64 bytes a request may give for this field. start() puts the row in place
    // directly, without passing the handler's checks.
    old.hw_type = QString(1000, 'h');
    // The tab breaks the other rule, in a second field.
    old.protocol = QStringLiteral("p\tq");
    start({old, device(11)});
    EXPECT_EQ(write(R"({"api_key":"adm-key","device_array":[{"modem_id":10,"dl_strength":20}]})"),
              QString(R"({"result":true})"));
    settleAndSave();
    EXPECT_EQ(storedRow(10).dl_strength, 20);
    // The old texts must come back whole, neither cut to the bound nor stripped of the tab.
    EXPECT_EQ(storedRow(10).hw_type, QString(1000, 'h'));
    EXPECT_EQ(storedRow(10).protocol, QString("p\tq"));
}

TEST_F(DeviceWrite, OnlyThisInstancesDevicesAnotherInstancesRefusedNamingIt)
{
    // The last two arguments make this instance 1 of 2, so of the four devices only 11 and 13 are
    // held here.
    start(fixtureDevices(), {}, 2, 1);
    EXPECT_FALSE(engine->findDevice(10)) << "the engine of instance 1 holds only odd ids";
    const QString servedByZero = QStringLiteral("error: Device 10 is served by instance 0 of 2: send its commands there");
    // The key user-b is not on device 10, so an access check made first would answer "Not
    // authorized: device 10" instead.
    EXPECT_EQ(write(R"({"api_key":"user-b","device_array":[{"modem_id":10,"hw_type":"new"}]})"), servedByZero)
        << "device 10 belongs to instance 0: refused before its access check";
    // The instance's own device comes first, so a handler that applied elements as it read them
    // would have changed 11 before it met 10.
    EXPECT_EQ(write(R"({"api_key":"user-a","device_array":[{"modem_id":11,"hw_type":"new"},
                         {"modem_id":10,"hw_type":"new"}]})"),
              servedByZero)
        << "the whole request, its own device too";
    settle();
    EXPECT_EQ(engineDevice(11)->model().hw_type, QString("meter")) << "nothing of it took effect";
    // The same element for device 11, sent alone, is accepted, so it was device 10 that had the
    // request refused.
    EXPECT_EQ(write(R"({"api_key":"user-a","device_array":[{"modem_id":11,"hw_type":"new"}]})"),
              QString(R"({"result":true})"));
    settle();
    EXPECT_EQ(engineDevice(11)->model().hw_type, QString("new"));

    // The delete follows the same rule: one foreign id and not even device 11 is deleted.
    EXPECT_EQ(remove(R"({"api_key":"adm-key","dev_ids":[11,10]})"), servedByZero);
    settle();
    EXPECT_TRUE(deletedInStorage.empty());
    EXPECT_EQ(remove(R"({"api_key":"adm-key","dev_ids":[11,13]})"), QString(R"({"result":true})"));
    settle();
    // Stops the test here on a wrong count, since the next line indexes the list. Two ids must
    // reach storage as one delete.
    ASSERT_EQ(deletedInStorage.size(), 1u);
    EXPECT_EQ(deletedInStorage[0], (dev_list_t{11, 13}));
}

// The steps build on each other: 10, then 11, then 13 are deleted and stay gone, while 12 is left
// throughout. deletedInStorage gathers one id list per delete that reaches storage, so back() is
// the latest.
TEST_F(DeviceWrite, DeleteRemovesFromEngineAndStorage)
{
    start(fixtureDevices());
    // The list mixes a device the key reaches, one it does not and one not stored. The access
    // refusal wins over naming 99 as not stored.
    EXPECT_EQ(remove(R"({"api_key":"user-a","dev_ids":[10,12,99]})"), QString("error: Not authorized: device 12"))
        << "another's device refuses the whole request";
    settle();
    EXPECT_TRUE(deletedInStorage.empty()) << "before anything is deleted";
    EXPECT_TRUE(storedDevice(10));
    EXPECT_TRUE(storedDevice(12));

    // The text "10" and the number 10 are the same id. For an ordinary key, 99 is named in the
    // reply but not passed on, so storage is asked to delete 10 alone.
    EXPECT_EQ(remove(R"({"api_key":"user-a","dev_ids":["10",10,99]})"),
              QString(R"({"not_stored":[99],"result":true})"))
        << "an id not stored is named";
    settle();
    ASSERT_EQ(deletedInStorage.size(), 1u);
    EXPECT_EQ(deletedInStorage[0], (dev_list_t{10})) << "a repeated id counts once";
    EXPECT_FALSE(engine->findDevice(10));
    EXPECT_FALSE(storedDevice(10));
    EXPECT_TRUE(storedDevice(12));

    // 4294967295 is the largest unsigned 32-bit number. Read as signed it would be written as -1
    // and sorted before 99.
    EXPECT_EQ(remove(R"({"api_key":"adm-key","dev_ids":[99,11,4294967295]})"),
              QString(R"({"not_stored":[99,4294967295],"result":true})"))
        << "ascending, unsigned";
    settle();
    EXPECT_EQ(deletedInStorage.back(), (dev_list_t{99, 11, 4294967295u}))
        << "an administrator's ids go to the engine whether stored or not: it may hold one not yet stored";
    EXPECT_FALSE(storedDevice(11));

    // Nothing remains to delete for this key, yet the request succeeds and an empty list goes
    // through the engine to storage.
    EXPECT_EQ(remove(R"({"api_key":"user-b","dev_ids":[98]})"), QString(R"({"not_stored":[98],"result":true})"));
    settle();
    EXPECT_EQ(deletedInStorage.back(), dev_list_t{}) << "the engine still runs its delete";
    EXPECT_EQ(newLogLines().filter("VantriMan: external device delete for 0 devices").size(), 1);

    EXPECT_EQ(remove(R"({"api_key":"adm-key","dev_ids":13})"), QString(R"({"result":true})")) << "one id";
    settle();
    EXPECT_EQ(deletedInStorage.back(), dev_list_t{13});
    EXPECT_EQ(remove(R"({"api_key":"adm-key","dev_ids":"13"})"), QString(R"({"not_stored":[13],"result":true})"))
        << "its text; sent again, the delete names what the first one took";

    // The range joins the signed and the unsigned 32-bit numbers, so an id may be given in either
    // form.
    EXPECT_EQ(remove(R"({"api_key":"adm-key","dev_ids":{"a":1}})"),
              QString("error: \"dev_ids\" must be a whole number from -2147483648 to 4294967295 or an array of them"));
    EXPECT_EQ(remove(R"({"api_key":"nobody","dev_ids":[12]})"), QString("error: no api key(s) in db nobody"));
}

TEST_F(DeviceWrite, DeleteNeedsThePermission)
{
    // The closing false withdraws the permission to delete. The 1, 0 before it is a single
    // instance holding every device, so no refusal for a foreign device can get in the way.
    start(fixtureDevices(), {}, 1, 0, false);
    EXPECT_EQ(remove(R"({"api_key":"adm-key","dev_ids":[10]})"), QString("error: Device delete denied!"));
    // The text is the same without a key, so the permission is tested before the key is looked at.
    EXPECT_EQ(remove(R"({"dev_ids":[10]})"), QString("error: Device delete denied!")) << "also without a key";
    settle();
    EXPECT_TRUE(deletedInStorage.empty());
    EXPECT_TRUE(storedDevice(10));
}
