// "dl" and "send_dl" over the broker with the engine and the storage of a running server:
// replies, the downlink records the engine takes, the statuses a client sees, the secondary
// connection, and the work shared between two and three instances.
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <algorithm>
#include <memory>
#include <vector>

#include "api_broker_fixture.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "idlapp_repository.h"
#include "rabbit_api_man.h"
#include "test_env.h"
#include "vantri_man.h"

namespace {

// Used by the tests themselves to write and read rows without limits. What a request may reach is
// decided by the keys given to addClient.
const QList<client_model> kAdminScope{client_model{QStringLiteral("admin"), 1, client_model::admin}};

// Wraps parameters as the "data" of a request with a fixed "cmd_id". The "sender" is left out:
// call() looks after the reply's way back, and tests that publish by hand insert it themselves.
QJsonObject dl(QJsonObject data, const char* type = "dl")
{
    return QJsonObject{{"msg_type", type}, {"cmd_id", "42"}, {"data", data}};
}

class DownlinkCommands : public ApiBrokerFixture {
protected:
    // Must run before startRecording(). It prepares storage with the member `options` on each
    // call, so a test that changes an option has to do so before its first device, and prepare()
    // has to bear being called again.
    void storeDevice(quint32 id, const QString& protocol = QStringLiteral("P2"),
                     vantri_mode_t mode = vantri_mode_t::NRX)
    {
        prepare(options);
        vantri_dev_model d;
        d.modem_id = id;
        d.vantri_ver = 4;
        d.hw_type = QStringLiteral("T1");
        d.protocol = protocol;
        d.prot_model.dl_mode = mode;
        // The key bytes count up from 0xA0 (0xA0, 0xA1, 0xA2 and so on), the same for each device,
        // so a device has a full key without a test having to supply one.
        for (int i = 0; i < vantri_dev_model::key_size; ++i)
            d.key[size_t(i)] = quint8(0xA0 + i);
        database().CreateDevRepository(kAdminScope)->CreateDevice(d);
    }

    // Starts the connection and records every downlink status the engine reports, passing
    // them on to the connection as the server does.
    void startRecording()
    {
        start(options);
        // Two receivers for one signal: the connection, which turns a status into client messages,
        // and the recorder below. Without the first, a test would see records but no status
        // messages on the broker.
        QObject::connect(&engine(), &VantriMan::rabbit_update_dl_statuses, &api(), &rabbit_api_man::dl_status_change);
        QObject::connect(&engine(), &VantriMan::rabbit_update_dl_statuses,
                         [this](const dlapp_model& r, const vantri_dev_model&) { records.push_back(r); });
    }

    QJsonObject reply(const QJsonObject& request) { return call(request); }
    // A QJsonValue and not an object, because "data" is an object in an accepted reply and a text
    // in an error; callers convert it to what they expect.
    QJsonValue dataOf(const QJsonObject& request) { return reply(request).value("data"); }

    // The first record the engine takes for `tag` (statuses are reported from the engine thread).
    std::optional<dlapp_model> recordOf(const QString& tag)
    {
        // Stays empty if nothing turns up within 5 seconds. A test that expects no record for a
        // tag therefore spends the whole 5 seconds on it, and one that expects a record goes on as
        // soon as it is there.
        std::optional<dlapp_model> found;
        testenv::waitUntil(
            [&] {
                // Records are kept in the order of the reports, so the first match is the
                // downlink's earliest status, normally dl_queued. The assignment stores the match
                // and yields true in the same expression.
                for (const dlapp_model& r : records)
                    if (r.tag_id == tag)
                        return (found = r).has_value();
                return false;
            },
            5000);
        return found;
    }

    // Downlinks the engine queued (their first status).
    int queued() const
    {
        // Counts one status only, because a single downlink is reported several times as it moves
        // on. The result is a snapshot: wait with recordOf() or waitUntil() before relying on it.
        return int(std::count_if(records.cbegin(), records.cend(),
                                 [](const dlapp_model& r) { return r.status == dlapp_model::dl_queued; }));
    }

    // Shared by storeDevice() and startRecording(), so storage and connection come up with the
    // same settings.
    Options options;
    // Each entry is one status report, not one downlink; the same tag appears again for each later
    // status.
    std::vector<dlapp_model> records;
};

TEST_F(DownlinkCommands, DlRecordsFromTheWorkedExamples)
{
    storeDevice(1234);
    storeDevice(123);
    storeDevice(124);
    storeDevice(555, QStringLiteral("MULTIPORT"));
    // Device 123 is in the list because a [KEY123] placeholder needs access to that device too,
    // not only to the one the downlink goes to.
    addClient("k1", client_model::user, {1234, 123, 555});
    startRecording();

    struct Case {
        const char* name;
        QJsonObject data;
        const char* payload_hex;
        // The place of the cut-out text counted in payload bytes, then its name. In
        // "0102[KEY123]0A" two bytes, 01 and 02, come before the bracket, which gives "2,KEY123"
        // and the payload 01020a. A TIME placeholder also leaves four zero bytes at its place, so
        // "01[TIME]" becomes 0100000000 with "1,TIME".
        const char* placeholder;
        // The low six bits are the phy, 0x40 asks for an acknowledgement and 0x80 marks a system
        // downlink. With nothing named the value is 0x40 | 63 = 127; the case with DL_PSK_500,
        // "f_ack" 0 and "f_system" 1 gives 0x80 | 1 = 129.
        int flags;
    };
    const Case cases[] = {
        {"KEY placeholder cut out", {{"payload", "0102[KEY123]0A"}}, "01020a", "2,KEY123", 0x40 | 63},
        {"TIME, filled by the engine", {{"payload", "01[TIME]"}}, "0100000000", "1,TIME", 0x40 | 63},
        {"phy by name, no acknowledgement, system", {{"payload", "01"}, {"dl_phy", "DL_PSK_500"}, {"f_ack", 0}, {"f_system", 1}},
         "01", "", 0x80 | 1},
        {"MULTIPORT device: protocol byte in front", {{"payload", "0102"}, {"protocol", "ZK_HEAT"}, {"modem_id", 555}},
         "020102", "", 0x40 | 63},
        {"protocol ignored on other devices", {{"payload", "0102"}, {"protocol", "ZK_HEAT"}}, "0102", "", 0x40 | 63},
    };
    int n = 0;
    for (const Case& c : cases) {
        QJsonObject data = c.data;
        data.insert("api_key", "k1");
        // Only the MULTIPORT case names its own modem; the others go to 1234, whose protocol is
        // P2.
        if (!data.contains("modem_id"))
            data.insert("modem_id", 1234);
        const QString tag = QStringLiteral("case-%1").arg(++n);
        data.insert("status_id", tag);
        const QJsonObject answer = reply(dl(data));
        EXPECT_EQ(answer.value("msg_type").toString(), "response") << c.name;
        // "dl" returns the id under "db_id" even though the client sent it as "status_id".
        // "send_dl" returns it under "tag_id".
        EXPECT_EQ(answer.value("data").toObject(), (QJsonObject{{"db_id", tag}})) << c.name;
        // The reply holds nothing but the id, so payload, placeholder and flags can be checked
        // only on the record the engine reports.
        const std::optional<dlapp_model> r = recordOf(tag);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->status, dlapp_model::dl_queued) << c.name;
        EXPECT_EQ(r->payload.toHex(), QByteArray(c.payload_hex)) << c.name;
        EXPECT_EQ(r->placeholder.text(), QString::fromLatin1(c.placeholder)) << c.name;
        EXPECT_EQ(int(r->flags), c.flags) << c.name;
    }
    // The tag comes from the position in the table, so a case inserted before the MULTIPORT one
    // would shift this lookup to another record.
    const std::optional<dlapp_model> multiport = recordOf("case-4");
    ASSERT_TRUE(multiport.has_value());
    EXPECT_EQ(multiport->protocol, "ZK_HEAT");

    // A flag is a number: one given as a text is refused, not read as 0.
    const QJsonObject textFlag =
        reply(dl({{"api_key", "k1"}, {"modem_id", 1234}, {"payload", "01"}, {"f_ack", "1"}, {"status_id", "text-flag"}}));
    EXPECT_EQ(textFlag.value("msg_type").toString(), "error");
    EXPECT_EQ(textFlag.value("data").toString(), "\"f_ack\" must be a whole number from 0 to 1");
    // An error reply alone would not show that the downlink was held back; this waits to see that
    // the engine reports nothing for the tag.
    EXPECT_FALSE(recordOf("text-flag").has_value());

    // Without "status_id": a fresh UUID without braces.
    const QString id = dataOf(dl({{"api_key", "k1"}, {"modem_id", 1234}, {"payload", "01"}})).toObject()
                           .value("db_id").toString();
    // 32 hex digits and 4 hyphens make 36; with braces it would be 38. The check after it makes
    // sure the text also parses as a UUID.
    EXPECT_EQ(id.size(), 36);
    EXPECT_FALSE(QUuid::fromString(id).isNull());
}

TEST_F(DownlinkCommands, DlRefusals)
{
    storeDevice(1234);
    storeDevice(124);
    // Each key is valid and reaches exactly one device, so the refusals below can tell a key
    // without access from a key that does not exist.
    addClient("k1", client_model::user, {1234});
    addClient("k2", client_model::user, {124});
    startRecording();

    struct Case {
        const char* name;
        // A plain JSON value, since the first case sends an array where an object is expected.
        QJsonValue data;
        const char* error;
    };
    // Keys are separated by a comma alone and blanks are kept, so "k2, k1" does not reach k1's
    // device while "k2,k1", further down, does. For a KEY placeholder the named device is checked
    // as well as the target: 124 is stored but not k1's, and 77 is not stored, which gives a
    // different error.
    const Case cases[] = {
        {"data not an object", QJsonArray{1}, "Illegal data format!"},
        {"no modem", QJsonObject{{"api_key", "k1"}}, "Rabbit api man: modem_id not specified!"},
        {"no key", QJsonObject{{"modem_id", 1234}}, "Rabbit api man: api_key not specified!"},
        {"key as an array", QJsonObject{{"modem_id", 1234}, {"api_key", QJsonArray{"k1"}}},
         "Rabbit api man: api_key not specified!"},
        {"unknown modem", QJsonObject{{"modem_id", 999}, {"api_key", "k1"}}, "Rabbit api man: unknown modem_id:999"},
        {"key without access",
         QJsonObject{{"modem_id", 1234}, {"api_key", "k2"}},
         "Rabbit api man: api_key:k2 has no acces to modem_id:1234(secondary:0,isAdmin:0,hasAccess:0)"},
        {"a blank after the comma", QJsonObject{{"modem_id", 1234}, {"api_key", "k2, k1"}},
         "Rabbit api man: api_key:k2, k1 has no acces to modem_id:1234"},
        {"KEY of a device the caller cannot reach",
         QJsonObject{{"modem_id", 1234}, {"api_key", "k1"}, {"payload", "01[KEY124]"}}, "Not authorized: device 124"},
        {"an unknown phy name, which used to queue phy 0",
         QJsonObject{{"modem_id", 1234}, {"api_key", "k1"}, {"payload", "01"}, {"dl_phy", "fast"}},
         "\"dl_phy\" must be DL_PSK_200, DL_PSK_500, DL_PSK_5000, DL_PSK_FASTDL, DL_DBPSK_50_PROT_D, "
         "DL_DBPSK_400_PROT_D, DL_DBPSK_3200_PROT_D, DL_DBPSK_25600_PROT_D, DL_DBPSK_50_PROT_E, DL_DBPSK_400_PROT_E, "
         "DL_DBPSK_3200_PROT_E, DL_DBPSK_25600_PROT_E, UL_DBPSK_50_PROT_C, UL_DBPSK_50_PROT_D, UL_PSK_200, "
         "UL_DBPSK_400_PROT_C, UL_DBPSK_400_PROT_D, UL_PSK_500, UL_DBPSK_3200_PROT_D, UL_PSK_5000, "
         "UL_DBPSK_25600_PROT_D, UL_PSK_FASTDL, UL_DBPSK_50_PROT_E, UL_DBPSK_400_PROT_E, UL_DBPSK_3200_PROT_E or "
         "UL_DBPSK_25600_PROT_E"},
        {"a placeholder without its closing bracket, which used to be decoded as digits",
         QJsonObject{{"modem_id", 1234}, {"api_key", "k1"}, {"payload", "01[TIME"}},
         "\"payload\" holds a placeholder without its closing bracket"},
        {"KEY of a device storage does not know",
         QJsonObject{{"modem_id", 1234}, {"api_key", "k1"}, {"payload", "01[KEY77]"}}, "no dev in db 77"},
    };
    for (const Case& c : cases) {
        // Built by hand and not with dl(), which takes only an object as its data.
        const QJsonObject answer = reply(QJsonObject{{"msg_type", "dl"}, {"data", c.data}});
        EXPECT_EQ(answer.value("msg_type").toString(), "error") << c.name;
        EXPECT_EQ(answer.value("data").toString(), QString::fromLatin1(c.error)) << c.name;
    }
    // A second key of the text grants access.
    EXPECT_TRUE(dataOf(dl({{"modem_id", 1234}, {"api_key", "k2,k1"}, {"payload", "01"}})).toObject().contains("db_id"));
    // The count would be higher if one of the refused requests above had been queued after all, as
    // the records cover the whole test. It is polled because the engine reports after the reply
    // has gone.
    EXPECT_TRUE(testenv::waitUntil([&] { return queued() == 1; }, 5000)) << "only the accepted one is queued";
    // The client's reply repeats its own key text in full, as the cases above expect, but the log
    // line for the same refusal must show asterisks in its place.
    const QStringList log = newLogLines();
    EXPECT_TRUE(log.filter("api_key:k2").isEmpty()) << "keys are masked in the log";
    EXPECT_FALSE(log.filter("api_key:**** has no acces to modem_id:1234").isEmpty());
}

TEST_F(DownlinkCommands, StatusesAClientSeesAfterDl)
{
    storeDevice(1234);
    addClient("k1", client_model::user, {1234});
    // A second key for the same device: each status is sent once per key that sees the device, so
    // two keys make two messages of each.
    addClient("k9", client_model::user, {1234});
    startRecording();
    // In a topic binding * stands for one word and # for any number, so this catches keys of two
    // words followed by "ul" and whatever comes after. The device's status messages have that
    // form.
    listenAlsoOn("*.*.ul.#");
    QJsonObject request = dl({{"api_key", "k1"}, {"modem_id", 1234}, {"payload", "0102"}, {"status_id", "seq-1"}});
    request.insert("sender", replyKey);
    // Published and not sent through call(), because the reply and the status messages arrive on
    // the same queue and all of them have to be collected.
    publish(request);
    QStringList seen;
    std::optional<RawMessage> m;
    // Ends once 1.5 seconds pass without a message. The number of messages is left open, so a
    // status too many is caught as well as one too few.
    while ((m = client().waitGet(replyQueue, 1500))) {
        const QJsonObject o = QJsonDocument::fromJson(m->body).object();
        // Both kinds of message are told apart by routing key: the reply comes on the key named as
        // sender, a status on a key made for a client and the device.
        if (m->routingKey == replyKey)
            seen << "reply:" + o.value("data").toObject().value("db_id").toString();
        else
            seen << m->routingKey + ":" + o.value("msg_type").toString() + ":" + o.value("status_id").toString();
    }
    // Each status once per key of the device, in order; the reply carries the same id. No
    // station has heard the device, so the downlink fails at once.
    EXPECT_TRUE(seen.contains("reply:seq-1")) << seen.join('\n').toStdString();
    // The reply may come before, between or after the statuses, so it is taken out before the
    // order of the rest is compared.
    seen.removeAll("reply:seq-1");
    // Three statuses for two keys are six messages. T1, P2 and 1234 in the routing keys are the
    // hardware type, protocol and id that storeDevice() gave the device.
    EXPECT_EQ(seen, (QStringList{"k1.0.ul.T1.P2.1234:dl_queued:seq-1", "k9.1.ul.T1.P2.1234:dl_queued:seq-1",
                                 "k1.0.ul.T1.P2.1234:dl_inprocess:seq-1", "k9.1.ul.T1.P2.1234:dl_inprocess:seq-1",
                                 "k1.0.ul.T1.P2.1234:dl_fault:seq-1", "k9.1.ul.T1.P2.1234:dl_fault:seq-1"}))
        << seen.join('\n').toStdString();
}

TEST_F(DownlinkCommands, SendDlRecordsAndRefusals)
{
    storeDevice(1234);
    storeDevice(123);
    // Stored but left out of k1's list, so refusals that name 124 come from the key's scope and
    // not from a missing device.
    storeDevice(124);
    addClient("k1", client_model::user, {1234, 123});
    startRecording();

    const QJsonObject base{{"api_key", "k1"}, {"modem_id", 1234}, {"payload", "0102"}};
    // Lays a case's own fields over the valid base request. insert() replaces a key that is
    // already there, so a case can swap the payload, the modem or the API key as well as add a
    // field.
    auto with = [&](QJsonObject extra) {
        QJsonObject d = base;
        for (auto it = extra.begin(); it != extra.end(); ++it)
            d.insert(it.key(), it.value());
        return dl(d, "send_dl");
    };

    const QJsonValue phy36 = dataOf(with({{"tag_id", "p36"}, {"dl_phy", 36}}));
    EXPECT_EQ(phy36.toObject(), (QJsonObject{{"tag_id", "p36"}}));
    const std::optional<dlapp_model> r = recordOf("p36");
    ASSERT_TRUE(r.has_value());
    // The phy sits in the low six bits next to the acknowledgement bit: 0x40 | 36 is 100, and
    // masking with 0x3f gives 36 back. The record also carries the same number on its own as
    // dl_phy.
    EXPECT_EQ(r->flags & 0x3f, 36);
    EXPECT_EQ(r->dl_phy, 36);
    EXPECT_EQ(r->flags & 0x40, 0x40) << "acknowledgement by default";

    // Only the effect is wanted here, so the reply is dropped; a refusal would show as a missing
    // record just below.
    dataOf(with({{"tag_id", "key"}, {"payload", "0102[KEY123]0A"}}));
    const std::optional<dlapp_model> key = recordOf("key");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->payload.toHex(), QByteArray("01020a"));
    EXPECT_EQ(key->placeholder.text(), "2,KEY123");
    EXPECT_EQ(key->flags, 0x40 | 63);

    // Ids: "status_id" when "tag_id" is absent; a null "tag_id" gets a fresh one.
    EXPECT_EQ(dataOf(with({{"status_id", "st"}})).toObject().value("tag_id").toString(), "st");
    const QString fresh = dataOf(with({{"tag_id", QJsonValue::Null}})).toObject().value("tag_id").toString();
    // The length of a UUID without braces. A null "tag_id" counts as not given, and so does
    // leaving out both ids, as the next line shows.
    EXPECT_EQ(fresh.size(), 36);
    EXPECT_EQ(dataOf(with({})).toObject().value("tag_id").toString().size(), 36);

    struct Case {
        const char* name;
        QJsonObject extra;
        const char* error;
    };
    // Each case changes one field of a valid request. "[TIME]" leaves no bytes once the
    // placeholder is cut out, and "102" has three hex digits, one and a half bytes. A phy of 100
    // does not fit six bits: its low six bits are 36, a different and valid phy, so it has to be
    // refused and not masked. The station range spans signed and unsigned 32-bit numbers.
    const Case refusals[] = {
        {"only a placeholder", {{"payload", "[TIME]"}}, "Payload must be not empty"},
        {"a device out of scope", {{"modem_id", 124}}, "Not authorized: device 124"},
        {"modem 0 for a user", {{"modem_id", 0}}, "Not authorized: device 0"},
        {"KEY of a device out of scope", {{"payload", "01[KEY124]"}}, "Not authorized: device 124"},
        {"unknown key", {{"api_key", "nobody"}}, "no api key(s) in db nobody"},
        {"a flag given as a boolean", {{"f_ack", true}}, "\"f_ack\" must be a whole number from 0 to 1"},
        {"a payload of a byte and a half, which used to go out as 0102", {{"payload", "102"}}, "\"payload\" holds half a byte"},
        {"a phy past six bits, which used to go out as phy 36", {{"dl_phy", 100}},
         "\"dl_phy\" must be a whole number from 0 to 63"},
        {"a station given as a text that is no id", {{"station_id", "seven"}},
         "\"station_id\" must be a whole number from -2147483648 to 4294967295"},
    };
    for (const Case& c : refusals) {
        const QJsonObject answer = reply(with(c.extra));
        EXPECT_EQ(answer.value("msg_type").toString(), "error") << c.name;
        EXPECT_EQ(answer.value("data").toString(), QString::fromLatin1(c.error)) << c.name;
    }
}

// A downlink id that storage holds, or that the engine holds for a downlink not stored yet,
// is refused to every client, its owner included; the stored row and the queued downlink
// stay as they were. Two requests with one new id at once: one of them gets it.
TEST_F(DownlinkCommands, ATakenDownlinkIdIsRefusedToEveryone)
{
    storeDevice(1234);
    storeDevice(124);
    addClient("k1", client_model::user, {1234});
    addClient("k2", client_model::user, {124});
    // The row below is written straight into storage before the connection starts, so the engine
    // gets no downlink to send from it.
    prepare(options);
    dlapp_model stored;
    stored.tag_id = "stored-1";
    stored.modem_id = 1234;
    stored.payload = QByteArray::fromHex("A1");
    // A finished downlink: its id stays taken after the sending is over.
    stored.status = dlapp_model::dl_success;
    stored.posted_time = QDateTime::fromSecsSinceEpoch(1700000000);
    database().CreateDlappRepository(kAdminScope)->AddMessage(stored);
    startRecording();

    ASSERT_EQ(dataOf(dl({{"api_key", "k1"}, {"modem_id", 1234}, {"payload", "B1"}, {"status_id", "held-1"}})),
              QJsonValue(QJsonObject{{"db_id", "held-1"}}));
    // Waits until the engine has the downlink, so the cases below really meet an id in use and do
    // not race with its acceptance.
    ASSERT_TRUE(recordOf("held-1").has_value());

    // "dl" is given its id as "status_id", while "send_dl" takes it from either field, so the
    // stored id is tried through each of these ways. The last case repeats the accepted request
    // exactly: a retry by the owner is refused too and does not count as the same downlink.
    struct Case {
        const char* name;
        const char* type;
        QJsonObject data;
        const char* id;
    } cases[] = {
        {"send_dl of another client, stored id in tag_id", "send_dl",
         {{"api_key", "k2"}, {"modem_id", 124}, {"payload", "C1"}, {"tag_id", "stored-1"}}, "stored-1"},
        {"send_dl of another client, stored id in status_id", "send_dl",
         {{"api_key", "k2"}, {"modem_id", 124}, {"payload", "C1"}, {"status_id", "stored-1"}}, "stored-1"},
        {"dl of another client, stored id", "dl",
         {{"api_key", "k2"}, {"modem_id", 124}, {"payload", "C1"}, {"status_id", "stored-1"}}, "stored-1"},
        {"send_dl of another client, id queued and not stored yet", "send_dl",
         {{"api_key", "k2"}, {"modem_id", 124}, {"payload", "C1"}, {"tag_id", "held-1"}}, "held-1"},
        {"dl of another client, id queued and not stored yet", "dl",
         {{"api_key", "k2"}, {"modem_id", 124}, {"payload", "C1"}, {"status_id", "held-1"}}, "held-1"},
        {"the owner's retry", "dl",
         {{"api_key", "k1"}, {"modem_id", 1234}, {"payload", "B1"}, {"status_id", "held-1"}}, "held-1"},
    };
    for (const Case& c : cases) {
        const QJsonObject answer = reply(dl(c.data, c.type));
        EXPECT_EQ(answer.value("msg_type").toString(), "error") << c.name;
        // The text is the same for the owner and for a stranger and names only the id that was
        // sent, not whose downlink holds it.
        EXPECT_EQ(answer.value("data").toString(), QStringLiteral("DL_APP message id already exists: %1").arg(c.id))
            << c.name;
    }
    // The refused requests used modem 124 and payload C1, so a row overwritten by one of them
    // would show here.
    const dlapp_model row = database().CreateDlappRepository(kAdminScope)->GetMessage("stored-1");
    EXPECT_EQ(row.modem_id, 1234u);
    EXPECT_EQ(row.payload, QByteArray::fromHex("A1"));
    EXPECT_EQ(row.status, dlapp_model::dl_success);

    // Both clients ask for one new id at once.
    QJsonObject first = dl({{"api_key", "k1"}, {"modem_id", 1234}, {"payload", "B2"}, {"status_id", "race"}});
    QJsonObject second = dl({{"api_key", "k2"}, {"modem_id", 124}, {"payload", "C2"}, {"tag_id", "race"}}, "send_dl");
    first.insert("sender", replyKey);
    second.insert("sender", replyKey);
    // Both are published before either reply is read, so the second can arrive while the first is
    // still being handled. The two ask under different keys, devices and commands, and share only
    // the id.
    publish(first);
    publish(second);
    QStringList outcomes;
    for (int i = 0; i < 2; ++i)
        if (const std::optional<QJsonObject> r = nextReply())
            outcomes << r->value("msg_type").toString();
    // Either request may win, so only the pair of outcomes is fixed. A reply that fails to come
    // leaves the list short, and the comparison fails on that as well.
    outcomes.sort();
    EXPECT_EQ(outcomes, (QStringList{"error", "response"}));
    EXPECT_TRUE(silentFor(500));

    // Only the accepted downlinks reached the engine: none of the refused ones, one "race".
    EXPECT_TRUE(std::none_of(records.cbegin(), records.cend(), [](const dlapp_model& r) {
        // C1 is the payload of the refused requests and A1 that of the stored row; neither may
        // show up as a downlink in the engine.
        return r.payload == QByteArray::fromHex("C1") || r.payload == QByteArray::fromHex("A1");
    }));
    // The replies say that one request won; this says that the engine, too, queued the id once and
    // not twice.
    EXPECT_EQ(std::count_if(records.cbegin(), records.cend(),
                            [](const dlapp_model& r) { return r.tag_id == "race" && r.status == dlapp_model::dl_queued; }),
              1);
    EXPECT_EQ(std::count_if(records.cbegin(), records.cend(),
                            [](const dlapp_model& r) { return r.tag_id == "held-1" && r.status == dlapp_model::dl_queued; }),
              1);
}

// A downlink id a client names is a short text: any other would be stored as given (an id of
// another type as the empty id, which every later request of every client then meets as taken;
// megabytes of id in the table's key and in every status message). Refused, naming its key,
// before anything is queued; the server still makes the id when none is named.
TEST_F(DownlinkCommands, ANamedDownlinkIdIsANonEmptyShortText)
{
    storeDevice(1234);
    storeDevice(124);
    addClient("k1", client_model::user, {1234});
    addClient("k2", client_model::user, {124});
    startRecording();

    // The endings of the three faults. The reply puts the name of the offending key in front, for
    // example "tag_id" is longer than 128 bytes, with the key in quotes.
    const QString empty = QStringLiteral("must be a non-empty string");
    const QString tooLong = QStringLiteral("is longer than 128 bytes");
    const QString control = QStringLiteral("holds a control character");
    struct Case {
        const char* name;
        const char* type;
        const char* key;
        // Kept as a JSON value so that numbers and objects can be tried as ids beside texts.
        QJsonValue id;
        QString fault;
    };
    // 129 bytes is the first length over the bound. The 3 MiB text of 0x01 breaks two rules at
    // once and is expected to be called too long, so length is judged before content. The zero
    // character is appended to the text, which checks that the id is read in full and not only up
    // to that character.
    const Case cases[] = {
        {"send_dl, a number", "send_dl", "tag_id", 5, empty},
        {"send_dl, the empty text", "send_dl", "tag_id", "", empty},
        {"send_dl, an object", "send_dl", "tag_id", QJsonObject{{"id", "x"}}, empty},
        {"send_dl, 129 bytes", "send_dl", "tag_id", QString(129, 'i'), tooLong},
        {"send_dl, megabytes of 0x01", "send_dl", "tag_id", QString(3 * 1024 * 1024, QChar(1)), tooLong},
        {"send_dl, a zero character", "send_dl", "tag_id", QStringLiteral("id") + QChar(0), control},
        {"send_dl, a line feed", "send_dl", "tag_id", "a\nb", control},
        {"send_dl, status_id a number", "send_dl", "status_id", 5, empty},
        {"send_dl, status_id with a tab", "send_dl", "status_id", "a\tb", control},
        {"dl, a number", "dl", "status_id", 5, empty},
        {"dl, the empty text", "dl", "status_id", "", empty},
        {"dl, 129 bytes", "dl", "status_id", QString(129, 'i'), tooLong},
        {"dl, a zero character", "dl", "status_id", QStringLiteral("id") + QChar(0), control},
    };
    for (const Case& c : cases) {
        QJsonObject data{{"api_key", "k1"}, {"modem_id", 1234}, {"payload", "0102"}};
        // The rest of the request is valid, so the refusal can come only from the id placed here
        // under the key of the case.
        data.insert(QLatin1String(c.key), c.id);
        const QJsonObject answer = reply(dl(data, c.type));
        EXPECT_EQ(answer.value("msg_type").toString(), "error") << c.name;
        EXPECT_EQ(answer.value("data").toString(), QStringLiteral("\"%1\" %2").arg(c.key, c.fault)) << c.name;
    }

    // Every client's next request with an id of its own is taken, and none of the refused
    // ones reached the engine.
    EXPECT_EQ(dataOf(dl({{"api_key", "k2"}, {"modem_id", 124}, {"payload", "01"}, {"tag_id", "k2-first"}}, "send_dl")),
              QJsonValue(QJsonObject{{"tag_id", "k2-first"}}));
    EXPECT_EQ(dataOf(dl({{"api_key", "k2"}, {"modem_id", 124}, {"payload", "01"}, {"status_id", "k2-second"}})),
              QJsonValue(QJsonObject{{"db_id", "k2-second"}}));
    // Exactly at the bound. The letter is ASCII, so 128 characters are also 128 bytes.
    const QString longest(128, 'i');
    EXPECT_EQ(dataOf(dl({{"api_key", "k1"}, {"modem_id", 1234}, {"payload", "01"}, {"tag_id", longest}}, "send_dl")),
              QJsonValue(QJsonObject{{"tag_id", longest}}))
        << "128 bytes are taken";
    // These waits come before the count below: a count taken right after the replies could miss
    // downlinks the engine has not reported yet.
    ASSERT_TRUE(recordOf(longest).has_value());
    ASSERT_TRUE(recordOf("k2-first").has_value());
    ASSERT_TRUE(recordOf("k2-second").has_value());
    // A null id names none: the server makes one, as without the key.
    const QString made = dataOf(dl({{"api_key", "k1"}, {"modem_id", 1234}, {"payload", "01"}, {"status_id", QJsonValue::Null}}))
                             .toObject().value("db_id").toString();
    EXPECT_EQ(made.size(), 36);
    ASSERT_TRUE(recordOf(made).has_value());
    // The four are k2-first, k2-second, the longest id and the one the server made. A refused
    // request that got through would raise the number.
    EXPECT_EQ(queued(), 4);
    EXPECT_TRUE(std::none_of(records.cbegin(), records.cend(), [](const dlapp_model& r) { return r.tag_id.isEmpty(); }));
}

TEST_F(DownlinkCommands, SecondaryConnectionTakesDownlinksFromItsOwnExchangeOnly)
{
    // Set before the first storeDevice(), which already passes the options to prepare(). No client
    // is added: the requests of this test carry no API key, and the accepted one is taken without
    // it.
    options.secondary = true;
    storeDevice(1234);
    storeDevice(1235, QStringLiteral("P2"), vantri_mode_t::OFF);
    startRecording();
    // A second exchange bound to the same request queue, so the request does arrive and is turned
    // down because of where it came from.
    const QString other = apiExchange + QStringLiteral(".other");
    bindQueueTo(other);

    QJsonObject foreign = dl({{"modem_id", 1234}, {"payload", "01"}});
    foreign.insert("sender", replyKey);
    publish(foreign, other);
    EXPECT_TRUE(silentFor(1000));
    EXPECT_TRUE(records.empty()) << "refused from another exchange";

    const QString id = dataOf(dl({{"modem_id", 1234}, {"payload", "01"}, {"status_id", "12345678-tail"}}))
                           .toObject().value("db_id").toString();
    // The leading block of the client's id is replaced with "secondary" and the tail kept, so
    // "12345678-tail" comes back as "secondary-tail". The engine's record below carries the
    // changed id too, so a client has to follow its downlink by the id in the reply.
    EXPECT_EQ(id, "secondary-tail");
    EXPECT_TRUE(recordOf("secondary-tail").has_value());
    EXPECT_FALSE(newLogLines().filter("downlink from the secondary API for modem 1234").isEmpty());

    // A device in OFF mode is refused: errors on this connection get no reply at all.
    QJsonObject off = dl({{"modem_id", 1235}, {"payload", "01"}});
    off.insert("sender", replyKey);
    publish(off);
    // The device was stored in OFF mode above. Since no error is sent here, silence is the only
    // thing a client sees of the refusal.
    EXPECT_TRUE(silentFor(1000));
}

TEST_F(DownlinkCommands, TwoInstancesSendDlOnlyForOwnModems)
{
    options.instances = 2;
    options.instance_id = 0;
    // 8 divides by 2 without a remainder and so belongs to instance 0, this one; modem 7 leaves 1
    // and belongs to the other.
    storeDevice(8);
    addClient("k1", client_model::user, {8});
    startRecording();
    // Another instance's modem: that instance answers it; this one neither runs nor answers it.
    QJsonObject foreign = dl({{"api_key", "nobody"}, {"modem_id", 7}, {"payload", "01"}}, "send_dl");
    foreign.insert("sender", replyKey);
    publish(foreign);
    // The key "nobody" does not exist, so a request that got as far as the key check would be
    // answered with an error. Silence shows that the modem's instance is looked at first.
    EXPECT_TRUE(silentFor(1000));
    // Sent to this instance by "sharded" all the same: refused, naming the instance that serves it.
    QJsonObject directed = dl({{"api_key", "nobody"}, {"modem_id", 7}, {"payload", "01"}}, "send_dl");
    // 0 selects this instance under the shard rule, so the request is meant for it and gets an
    // answer. The refusal again names the device's instance and not the unknown key.
    directed.insert("sharded", 0);
    const QJsonObject refused = reply(directed);
    EXPECT_EQ(refused.value("msg_type").toString(), "error");
    EXPECT_EQ(refused.value("data").toString(), "Device 7 is served by instance 1 of 2: send its commands there");
    EXPECT_EQ(dataOf(dl({{"api_key", "k1"}, {"modem_id", 8}, {"payload", "01"}, {"tag_id", "t8"}}, "send_dl")),
              (QJsonObject{{"tag_id", "t8"}}));
    EXPECT_TRUE(recordOf("t8").has_value());
    EXPECT_EQ(queued(), 1);
}

TEST_F(DownlinkCommands, ThreeInstancesQueueOwnModemsAndForwardNothing)
{
    // Three instances with this one as number 1: modems 4 and 7 leave 1 when divided by 3 and are
    // its own, while 9 leaves 0.
    options.instances = 3;
    options.instance_id = 1;
    storeDevice(4);
    storeDevice(7);
    storeDevice(9); // instance 0's
    addClient("k1", client_model::user, {4, 7, 9});
    startRecording();
    // The reply queue also listens here, so the silence checked below covers a request passed on
    // under this key as well as a reply.
    listenAlsoOn("cmd.in.ostrel");

    // Own modem: queued here.
    EXPECT_EQ(dataOf(dl({{"api_key", "k1"}, {"modem_id", 4}, {"payload", "01"}, {"status_id", "own"}})),
              (QJsonObject{{"db_id", "own"}}));

    // Modem of another instance, whether or not its KEY device is this instance's: its own
    // instance answers it, and no key leaves this one.
    for (const char* payload : {"01", "0102[KEY7]0A"}) {
        // k1 may reach both 9 and 7, so no refusal for lack of access is in play, and only the
        // modem's instance decides. The second payload asks for the key of modem 7, which this
        // instance does serve.
        publish(QJsonObject{{"msg_type", "dl"}, {"cmd_id", "not-a-uuid"}, {"sender", replyKey},
                            {"data", QJsonObject{{"api_key", "k1"}, {"modem_id", 9}, {"payload", payload}}}});
        EXPECT_TRUE(silentFor(1000)) << payload;
    }
    // Counted over the whole test: "own" was queued, and neither request for modem 9 was added to
    // it.
    EXPECT_EQ(queued(), 1) << "only the own modem's downlink";
}

} // namespace
