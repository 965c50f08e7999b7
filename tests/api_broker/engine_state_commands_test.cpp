// "stinfo" and "prot" over the broker: both reach the engine from the API connection and
// answer with a reply or an error envelope.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "api_broker_fixture.h"
#include "idatabase.h"
#include "idev_repository.h"

namespace {

// Scope handed to the repository directly, so SetUp() can store a device as an admin without
// presenting an API key.
const QList<client_model> kAdminScope{client_model{QStringLiteral("check"), 0, client_model::admin}};

class EngineStateCommands : public ApiBrokerFixture {
protected:
    // The device and both API keys are stored after prepare() and before start(), so they are in
    // place before a test sends its first command.
    void SetUp() override
    {
        ApiBrokerFixture::SetUp();
        prepare();
        vantri_dev_model d;
        d.modem_id = 10;
        d.vantri_ver = 5;
        d.no_key = true;
        database().CreateDevRepository(kAdminScope)->CreateDevice(d);
        addClient("admin-key", client_model::admin);
        // The user key lists modem 10, the device created above, so a refusal for that device
        // cannot come from it being absent from the key's list.
        addClient("user-key", client_model::user, {10});
        start();
    }
    QJsonObject ask(const char* msg_type, const QJsonObject& data)
    {
        return call({{"msg_type", msg_type}, {"cmd_id", "5"}, {"data", data}});
    }
};

} // namespace

TEST_F(EngineStateCommands, StationReport)
{
    const QJsonObject reply = ask("stinfo", {{"api_key", "admin-key"}, {"bs_ids", QJsonArray{1}}});
    ASSERT_EQ(reply.value("msg_type").toString(), QString("response")) << QJsonDocument(reply).toJson().toStdString();
    const QJsonObject attached = reply["data"].toObject()["BS_Total"].toObject()["attached"].toObject();
    EXPECT_EQ(attached["modems"], QJsonValue(0));
    // With no modems attached the average is JSON null, not 0, which would read as a measured
    // value.
    EXPECT_EQ(attached["aver_snr"], QJsonValue(QJsonValue::Null));

    // Three hours is one over the limit of 2 that the expected text names for non-admins.
    const QJsonObject refused = ask("stinfo", {{"api_key", "user-key"}, {"hours", 3}});
    EXPECT_EQ(refused.value("msg_type").toString(), QString("error"));
    EXPECT_EQ(refused.value("data").toString(), QString("Non-admins are allowed a maximum of 2 hours"));
}

TEST_F(EngineStateCommands, ProtocolState)
{
    const QJsonObject reply = ask("prot", {{"api_key", "admin-key"}, {"dev_id", 10}});
    ASSERT_EQ(reply.value("msg_type").toString(), QString("response")) << QJsonDocument(reply).toJson().toStdString();
    // A device that was only just created still reports all 32 buffer entries and a free active
    // packet.
    EXPECT_EQ(reply["data"].toObject()["vantri_TX_pktBuf"].toArray().size(), 32);
    EXPECT_EQ(reply["data"].toObject()["vantri_active_pkt"].toObject()["state"], QJsonValue("PACKET_FREE"));

    // Same device as above, and on this key's list: only the key differs, so the client's rank
    // decides.
    const QJsonObject refused = ask("prot", {{"api_key", "user-key"}, {"dev_id", 10}});
    EXPECT_EQ(refused.value("msg_type").toString(), QString("error"));
}
