// Stored data larger than one broker message (a downlink id, a device's hardware type, written
// before any entry check bounded them): the lists that would carry it answer "Reply too
// large" to the administrator who asks, the status publications that would carry it are
// refused alone, and every other reply and publication still goes out on the same channel.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "api_broker_fixture.h"
#include "clock.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "idlapp_repository.h"
#include "rabbit_api_man.h"
#include "rabbit_man_dl.h"
#include "test_env.h"
#include "vantri_man.h"

namespace {

const QList<client_model> kAdminScope{client_model{QStringLiteral("check"), 0, client_model::admin}};
constexpr int kLoweredLimit = 1048576;

// Twice the limit in raw control bytes, which a JSON text writes back six bytes each.
QString oversizeText()
{
    return QString(2 * kLoweredLimit, QChar(1));
}

vantri_dev_model device(quint32 id, const QString& hw_type)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.vantri_ver = 4;
    d.hw_type = hw_type;
    d.protocol = QStringLiteral("water");
    for (int i = 0; i < vantri_dev_model::key_size; ++i)
        d.key[size_t(i)] = quint8(0xA0 + i);
    return d;
}

dlapp_model queuedDownlink(quint32 modem, const QString& tag)
{
    dlapp_model d;
    d.tag_id = tag;
    d.modem_id = modem;
    d.payload = QByteArray::fromHex("01");
    d.flags = 0x40 | 63;
    d.status = dlapp_model::dl_queued;
    d.posted_time = tarvex::Clock::nowUtc().addSecs(-5);
    return d;
}

// Device 10 (seen by "user-key") has a queued downlink whose id is oversize; device 20 has an
// oversize hardware type; the largest message is lowered to 1 MiB.
class StoredOversize : public ApiBrokerFixture {
protected:
    void SetUp() override
    {
        ApiBrokerFixture::SetUp();
        options.settings.insert("GENERAL_SETTINGS/MAX_MESSAGE_BYTES", QString::number(kLoweredLimit));
        prepare(options);
        auto devices = database().CreateDevRepository(kAdminScope);
        devices->CreateDevice(device(10, QStringLiteral("meter")));
        devices->CreateDevice(device(20, oversizeText()));
        database().CreateDlappRepository(kAdminScope)->AddMessage(queuedDownlink(10, oversizeText()));
        addClient("admin-key", client_model::admin);
        addClient("user-key", client_model::user, {10});
        start(options);
    }

    Options options;
};

} // namespace

TEST_F(StoredOversize, AListCarryingItAnswersReplyTooLargeAndOtherRepliesGoOn)
{
    const quint64 generation = api().publisher().client().generation();
    struct Case {
        const char* name;
        QJsonObject request;
        bool tooLarge;
    } cases[] = {
        {"an administrator's downlinks", {{"msg_type", "dl_messages"}, {"api_key", "admin-key"}}, true},
        {"an administrator's devices", {{"msg_type", "device"}, {"api_key", "admin-key"}}, true},
        {"a user's devices, without the oversize one", {{"msg_type", "device"}, {"api_key", "user-key"}}, false},
        {"stats", {{"msg_type", "stats"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject request = c.request;
        request.insert("cmd_id", QString::fromLatin1(c.name));
        request.insert("sender", replyKey);
        publish(request);
        const std::optional<QByteArray> bytes = nextReplyBytes(30000);
        ASSERT_TRUE(bytes) << "answered";
        EXPECT_LE(bytes->size(), kLoweredLimit);
        const QJsonObject reply = QJsonDocument::fromJson(*bytes).object();
        EXPECT_EQ(reply.value("cmd_id").toString(), QString::fromLatin1(c.name));
        if (c.tooLarge) {
            EXPECT_EQ(reply.value("msg_type").toString(), "error");
            const QString text = reply.value("data").toString();
            EXPECT_TRUE(text.startsWith("Reply too large")) << text.toStdString();
        } else {
            EXPECT_EQ(reply.value("msg_type").toString(), "response");
        }
    }
    EXPECT_EQ(api().publisher().client().generation(), generation) << "the reply channel was never lost";
}

TEST_F(StoredOversize, ItsStatusPublicationIsRefusedAloneAndTheOthersGoOut)
{
    listenAlsoOn("*.*.ul.#");
    QObject::connect(&engine(), &VantriMan::rabbit_update_dl_statuses, &api(), &rabbit_api_man::dl_status_change);
    newLogLines();
    engine().send_all_dls(); // the stored downlink: no station has heard the device, so it fails at once
    QJsonObject request{{"msg_type", "dl"}, {"cmd_id", "after"}, {"sender", replyKey},
                        {"data", QJsonObject{{"api_key", "user-key"}, {"modem_id", 10}, {"payload", "0102"},
                                             {"status_id", "after"}}}};
    publish(request);

    QStringList seen;
    std::optional<RawMessage> m;
    while ((m = client().waitGet(replyQueue, 1500))) {
        const QJsonObject o = QJsonDocument::fromJson(m->body).object();
        if (m->routingKey == replyKey)
            seen << "reply:" + o.value("cmd_id").toString() + ":" + o.value("msg_type").toString();
        else
            seen << m->routingKey + ":" + o.value("msg_type").toString() + ":" + o.value("status_id").toString();
    }
    // The reply comes when the engine has queued the downlink, among its statuses.
    EXPECT_EQ(seen.removeAll("reply:after:response"), 1) << seen.join('\n').toStdString();
    EXPECT_EQ(seen, (QStringList{"user-key.0.ul.meter.water.10:dl_queued:after",
                                 "user-key.0.ul.meter.water.10:dl_inprocess:after",
                                 "user-key.0.ul.meter.water.10:dl_fault:after"}))
        << seen.join('\n').toStdString();
    const QStringList refused = newLogLines().filter(" was not published: body of ");
    EXPECT_FALSE(refused.isEmpty());
    for (const QString& line : refused) {
        EXPECT_TRUE(line.contains("to \"****.0.ul.meter.water.10\"")) << line.toStdString();
        EXPECT_TRUE(line.endsWith(QStringLiteral("above the maximum message size of %1 bytes").arg(kLoweredLimit)))
            << line.toStdString();
    }
}
