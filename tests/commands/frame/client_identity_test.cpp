// Who a request counts as before its check: the first administrator's key among its keys that
// storage confirmed lately, else the first such key; none (its fallback) when storage confirmed
// none of them, so made-up keys put before a real one make no client of their own. The check's
// own rule (of_scope) agrees. Keys are known for a while after storage last confirmed them, and
// only so many. On the monotonic clock the test moves.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonValue>

#include "client_identity.h"
#include "clock.h"

namespace {

const QList<client_model> kStored = {
    {"user-a", 11, client_model::user},
    {"user-b", 12, client_model::user},
    {"admin-x", 21, client_model::admin},
    {"admin-y", 22, client_model::admin},
};

class ClientIdentity : public ::testing::Test {
protected:
    void SetUp() override { tarvex::Clock::setMonotonicMs(1000000); }
    void TearDown() override { tarvex::Clock::useSystemMonotonicClock(); }

    client_identity identity;
};

} // namespace

TEST_F(ClientIdentity, TheKeyWhoseRightsTheRequestRunsWith)
{
    identity.learn(kStored);
    struct Row {
        const char* name;
        QJsonValue api_key;
        QString key; // empty: its fallback
        qint32 id;
    };
    const Row rows[] = {
        {"one stored key", "user-a", "user-a", 11},
        {"made-up keys before a stored one", QJsonArray{"fresh-1", "fresh-2", "user-b"}, "user-b", 12},
        {"made-up key before an administrator's", QJsonArray{"fresh", "admin-x"}, "admin-x", 21},
        {"an administrator's key grants whatever comes before it", QJsonArray{"user-a", "admin-y", "admin-x"},
         "admin-y", 22},
        {"the first of several users", "user-b,user-a", "user-b", 12},
        {"as a text with a made-up key first", "fresh,admin-x", "admin-x", 21},
        {"only made-up keys: none", QJsonArray{"fresh-1", "fresh-2"}, "", 0},
        {"no key", QJsonValue(), "", 0},
        {"empty pieces name nothing", ",,", "", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const client_identity::client c = identity.of(r.api_key);
        EXPECT_EQ(c.key.toStdString(), r.key.toStdString());
        EXPECT_EQ(c.id, r.id);
        // The check, once it has read the stored clients of those keys, says the same.
        const client_identity::client checked = client_identity::of_scope(r.api_key, kStored);
        EXPECT_EQ(checked.key.toStdString(), r.key.toStdString());
        EXPECT_EQ(shown_client(c, "sender s").toStdString(),
                  r.key.isEmpty() ? "sender s" : QStringLiteral("client #%1").arg(r.id).toStdString());
    }
}

TEST_F(ClientIdentity, OnlyKeysAfterTheFirstTwoHundredFiftySixAreNotRead)
{
    identity.learn(kStored);
    QJsonArray keys;
    for (int i = 0; i < client_identity::kKeysRead; ++i)
        keys.append(QStringLiteral("fresh-%1").arg(i));
    keys.append("admin-x");
    EXPECT_TRUE(identity.of(keys).key.isEmpty()) << "a request over the field's bound is refused anyway";
    keys.removeAt(0);
    EXPECT_EQ(identity.of(keys).key.toStdString(), "admin-x");
}

TEST_F(ClientIdentity, AKeyIsKnownForAWhileAfterStorageLastConfirmedIt)
{
    identity.learn({kStored[0]});
    tarvex::Clock::advanceMonotonicMs(client_identity::kKeptMs - 1);
    EXPECT_EQ(identity.of("user-a").key.toStdString(), "user-a");
    identity.learn({kStored[0]}); // its next check confirms it again
    tarvex::Clock::advanceMonotonicMs(client_identity::kKeptMs - 1);
    EXPECT_EQ(identity.of("user-a").key.toStdString(), "user-a");
    tarvex::Clock::advanceMonotonicMs(1);
    EXPECT_TRUE(identity.of("user-a").key.isEmpty()) << "not confirmed for too long";
    identity.forget();
}

TEST_F(ClientIdentity, SoManyKeysAreKnownAtMostTheOldestGoingFirst)
{
    for (int i = 0; i <= client_identity::kKeptMost; ++i)
        identity.learn({client_model{QStringLiteral("key-%1").arg(i), i, client_model::user}});
    EXPECT_TRUE(identity.of("key-0").key.isEmpty()) << "the oldest went";
    EXPECT_EQ(identity.of(QStringLiteral("key-%1").arg(client_identity::kKeptMost)).key.toStdString(),
              QStringLiteral("key-%1").arg(client_identity::kKeptMost).toStdString());
    EXPECT_EQ(identity.of(QStringLiteral("key-%1").arg(client_identity::kKeptMost / 2)).key.isEmpty(), false);
    // A key learnt again is known again.
    identity.learn({client_model{"key-0", 0, client_model::user}});
    EXPECT_EQ(identity.of("key-0").key.toStdString(), "key-0");
}
