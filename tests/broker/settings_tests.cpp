// Broker URLs, back-off delays and queue naming: no broker needed.
#include "amqp_settings.h"
#include "rabbit_man_ul.h"

#include <gtest/gtest.h>

using tarvex::broker::AmqpSettings;

TEST(BrokerUrl, ParsesTheConnectionUrl)
{
    struct Case {
        const char* name;
        QString url;
        QString vhostOverride;
        bool valid;
        bool tls;
        QString host;
        int port;
        QString user;
        QString password;
        QString vhost;
    };
    const Case cases[] = {
        {"plain with port", "amqp://u:p@10.0.0.1:5673/", "", true, false, "10.0.0.1", 5673, "u", "p", "/"},
        {"default port", "amqp://u:p@host", "", true, false, "host", 5672, "u", "p", "/"},
        {"tls default port", "amqps://u:p@host/", "", true, true, "host", 5671, "u", "p", "/"},
        {"vhost from url", "amqp://u:p@host/api", "", true, false, "host", 5672, "u", "p", "api"},
        {"encoded slash vhost", "amqp://u:p@host/%2Fapi", "", true, false, "host", 5672, "u", "p", "/api"},
        {"configured vhost wins", "amqp://u:p@host/api", "/other", true, false, "host", 5672, "u", "p", "/other"},
        {"encoded password", "amqp://u:p%40ss%3Aw@host/", "", true, false, "host", 5672, "u", "p@ss:w", "/"},
        {"no credentials", "amqp://host/", "", true, false, "host", 5672, "guest", "guest", "/"},
        {"empty url", "", "/", false, false, "", 0, "", "", ""},
        {"blank url", "   ", "/", false, false, "", 0, "", "", ""},
        {"wrong scheme", "http://u:p@host/", "", false, false, "", 0, "", "", ""},
        {"no host", "amqp:///vhost", "", false, false, "", 0, "", "", ""},
        {"unknown option is ignored", "amqp://u:p@host/?frobnicate=1", "", true, false, "host", 5672, "u", "p", "/"},
        {"bad verify value", "amqps://u:p@host/?verify=maybe", "", false, false, "", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AmqpSettings s = AmqpSettings::fromUrl(c.url, c.vhostOverride);
        ASSERT_EQ(s.valid, c.valid) << s.error.toStdString();
        if (!c.valid) {
            EXPECT_FALSE(s.error.isEmpty());
            continue;
        }
        EXPECT_EQ(s.tls, c.tls);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.user, c.user);
        EXPECT_EQ(s.password, c.password);
        EXPECT_EQ(s.vhost, c.vhost);
    }
}

TEST(BrokerUrl, TlsAndTuningOptions)
{
    const AmqpSettings verified = AmqpSettings::fromUrl("amqps://u:p@broker.lan/?cacertfile=/etc/ca.pem&heartbeat=10");
    ASSERT_TRUE(verified.valid);
    EXPECT_TRUE(verified.verifyPeer);
    EXPECT_EQ(verified.caFile, "/etc/ca.pem");
    EXPECT_EQ(verified.heartbeatSec, 10);

    const AmqpSettings lab = AmqpSettings::fromUrl("amqps://u:p@broker.lan/?verify=verify_none");
    ASSERT_TRUE(lab.valid);
    EXPECT_FALSE(lab.verifyPeer);

    EXPECT_TRUE(AmqpSettings::fromUrl("amqps://u:p@h/").verifyPeer) << "verification is on by default";
}

TEST(BrokerUrl, StandardOptionsAreHonouredAndOthersIgnored)
{
    const AmqpSettings s = AmqpSettings::fromUrl(
        "amqps://u:p@h/?frame_max=8192&channel_max=16&auth_mechanism=external&certfile=/c.pem&keyfile=/k.pem"
        "&server_name_indication=broker&depth=3&Frobnicate=x");
    ASSERT_TRUE(s.valid) << s.error.toStdString();
    EXPECT_EQ(s.frameMax, 8192);
    EXPECT_EQ(s.channelMax, 16);
    EXPECT_EQ(s.auth, AmqpSettings::Auth::External);
    EXPECT_EQ(s.certFile, "/c.pem");
    EXPECT_EQ(s.keyFile, "/k.pem");
    EXPECT_EQ(s.ignoredOptions, QStringList({"server_name_indication", "depth", "Frobnicate"}));

    const AmqpSettings plain = AmqpSettings::fromUrl("amqp://u:p@h/");
    EXPECT_EQ(plain.frameMax, 131072);
    EXPECT_EQ(plain.channelMax, 0);
    EXPECT_EQ(plain.auth, AmqpSettings::Auth::Plain);
    EXPECT_TRUE(plain.ignoredOptions.isEmpty());

    struct Case {
        const char* name;
        QString query;
        bool valid;
    } cases[] = {
        {"first mechanism this client speaks", "auth_mechanism=amqplain&auth_mechanism=PLAIN", true},
        {"no mechanism this client speaks", "auth_mechanism=amqplain", false},
        {"smallest frame", "frame_max=4096", true},
        {"frame below the protocol minimum", "frame_max=4095", false},
        {"frame not a number", "frame_max=big", false},
        {"channel_max at its limit", "channel_max=65535", true},
        {"channel_max above 16 bits", "channel_max=65536", false},
        {"heartbeat off", "heartbeat=0", true},
        {"negative heartbeat", "heartbeat=-1", false},
        {"zero connection time-out", "connection_timeout=0", false},
        {"certificate without its key", "certfile=/c.pem", false},
        {"verify_peer spelled out", "verify=verify_peer", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AmqpSettings::fromUrl("amqps://u:p@h/?" + c.query).valid, c.valid) << c.name;
}

TEST(BrokerUrl, MasksThePasswordForLogs)
{
    const QString masked = AmqpSettings::maskedUrl("amqp://station:s3cret@broker:5672/%2F");
    EXPECT_FALSE(masked.contains("s3cret"));
    EXPECT_TRUE(masked.contains("station:****@broker:5672"));
    EXPECT_FALSE(AmqpSettings::fromUrl("amqp://station:s3cret@broker/").describe().contains("s3cret"));
    const QString keyPassword = AmqpSettings::maskedUrl("amqps://u@broker/?keyfile=/k.pem&password=k3ypass&heartbeat=5");
    EXPECT_FALSE(keyPassword.contains("k3ypass")) << keyPassword.toStdString();
    EXPECT_TRUE(keyPassword.contains("heartbeat=5")) << keyPassword.toStdString();
}

TEST(BrokerBackoff, ReconnectDelayGrowsFromOneToThirtySeconds)
{
    const int expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (int attempt = 0; attempt < 8; ++attempt)
        EXPECT_EQ(tarvex::broker::reconnectDelayMs(attempt), expected[attempt]) << "attempt " << attempt;
    EXPECT_EQ(tarvex::broker::reconnectDelayMs(1000), 30000);
}

TEST(BrokerBackoff, ChannelReopensAtOnceThenBacksOff)
{
    const int expected[] = {0, 1000, 2000, 4000, 8000, 16000, 30000};
    for (int attempt = 0; attempt < 7; ++attempt)
        EXPECT_EQ(tarvex::broker::channelReopenDelayMs(attempt), expected[attempt]) << "attempt " << attempt;
}

TEST(ConsumerQueueName, InstanceSuffix)
{
    struct Case {
        const char* name;
        int instances;
        int id;
        QString expected;
    } cases[] = {
        {"single instance", 1, 0, "test_uplink"},
        {"zero instances", 0, 0, "test_uplink"},
        {"negative count", -2, 1, "test_uplink"},
        {"instance 1 of 3", 3, 1, "test_uplink_1_from_3"},
        {"instance 0 of 2", 2, 0, "test_uplink_0_from_2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rabbit_man_ul::queueNameFor("test_uplink", c.instances, c.id), c.expected) << c.name;
}
