// The broker API's waiting room: one line per client, taken in the clients' turns, a client's
// next one only while fewer than its window of its requests are handed over and unanswered; a
// request over its client's share, or one that gives way in the command pool's room of all
// clients, keeps only its answer's needs and is refused in its turn; the connection is woken once
// when something may be taken. A command pool of the test's own holds the room's bytes.
#include <gtest/gtest.h>

#include <QThreadPool>
#include <memory>
#include <vector>

#include "fair_pool.h"
#include "request_room.h"

namespace {

class RequestRoom : public ::testing::Test {
protected:
    void SetUp() override
    {
        room = std::make_shared<request_room>(pool, [this] { ++wakes; });
    }

    void put(const QString& client, const QString& name, int bytes = 100)
    {
        request_room::request r;
        r.client = client;
        r.sender = "reply." + client;
        r.body = QByteArray(bytes, 'x');
        r.head.insert("cmd_id", name);
        ASSERT_TRUE(room->put(r, 0)) << name.toStdString();
    }

    // Takes what may be taken now: "a1" for a request, "-a1" for a refusal; the slots kept.
    QString takeAll()
    {
        QStringList taken;
        while (std::optional<request_room::taken> t = room->next()) {
            const QString name = t->r.head.value("cmd_id").toString();
            if (!t->r.refusal.isEmpty()) {
                EXPECT_TRUE(t->r.body.isEmpty()) << "a refusal keeps no body";
                EXPECT_TRUE(t->r.refusal.startsWith("Too many commands waiting")) << t->r.refusal.toStdString();
                taken << "-" + name;
                continue;
            }
            EXPECT_FALSE(t->r.body.isEmpty());
            taken << name;
            kept.push_back(std::move(t->slot));
        }
        return taken.join(' ');
    }

    QThreadPool threads;
    tarvex::fair_pool pool{&threads};
    std::shared_ptr<request_room> room;
    int wakes = 0;
    std::vector<std::shared_ptr<request_room::handed>> kept;
};

} // namespace

TEST_F(RequestRoom, ClientsTakeTurnsAndABurstWaitsInItsOwnLine)
{
    for (int i = 1; i <= 4; ++i)
        put("a", QString("a%1").arg(i));
    put("b", "b1");
    put("c", "c1");
    EXPECT_EQ(takeAll().toStdString(), "a1 b1 c1 a2 a3 a4");
    EXPECT_EQ(pool.waitingTotal(), 0) << "what is handed over no longer waits in the pool's room";
}

TEST_F(RequestRoom, AClientsNextWaitsWhileItsWindowIsHandedOverUnanswered)
{
    for (int i = 1; i <= request_room::kHandedPerClient + 2; ++i)
        put("a", QString("a%1").arg(i));
    takeAll();
    EXPECT_EQ(room->handedOver("a"), request_room::kHandedPerClient);
    put("b", "b1");
    EXPECT_EQ(takeAll().toStdString(), "b1") << "another client's request is not held by the burst";
    kept.front()->answered();
    EXPECT_EQ(takeAll().toStdString(), QString("a%1").arg(request_room::kHandedPerClient + 1).toStdString());
    kept.erase(kept.begin() + 1); // a slot let go unanswered frees its place too
    EXPECT_EQ(takeAll().toStdString(), QString("a%1").arg(request_room::kHandedPerClient + 2).toStdString());
}

TEST_F(RequestRoom, OverItsShareARequestIsRefusedInItsTurnAfterTheAnswersAheadOfIt)
{
    pool.setClientWaiting(2);
    const int share = 2 + request_room::kHandedPerClient; // waiting besides those it may take
    for (int i = 1; i <= share + 2; ++i)
        put("a", QString("a%1").arg(i));
    put("b", "b1");
    EXPECT_EQ(room->refusals(), 2);
    EXPECT_EQ(takeAll().toStdString(), "a1 b1 a2 a3 a4 a5 a6 a7 a8");
    kept.clear(); // answered
    EXPECT_EQ(takeAll().toStdString(), "a9 a10") << "its refusals wait for the answers of those taken before";
    kept.clear();
    EXPECT_EQ(takeAll().toStdString(), "-a11 -a12");
    EXPECT_EQ(room->refusals(), 0);
}

TEST_F(RequestRoom, ARequestThatGivesWayInThePoolsRoomIsRefusedInItsTurnItsBodyGone)
{
    pool.setWaitingTotal(3);
    for (int i = 1; i <= 3; ++i)
        put("heavy", QString("h%1").arg(i), 20000);
    put("light", "l1", 100);
    EXPECT_EQ(pool.waitingTotal(), 3);
    EXPECT_EQ(room->refusals(), 1) << "the heaviest's newest gave way";
    EXPECT_EQ(takeAll().toStdString(), "h1 l1 h2");
    kept.clear();
    EXPECT_EQ(takeAll().toStdString(), "-h3");
}

TEST_F(RequestRoom, TheConnectionIsWokenOnceUntilItFindsNothingToTake)
{
    put("a", "a1");
    put("a", "a2");
    put("b", "b1");
    EXPECT_EQ(wakes, 1);
    takeAll();
    put("a", "a3");
    EXPECT_EQ(wakes, 2);
    for (int i = 4; i <= request_room::kHandedPerClient; ++i)
        put("a", QString("a%1").arg(i));
    takeAll();
    EXPECT_EQ(wakes, 2) << "put while a wake was pending";
    put("a", "a-behind");
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(takeAll().toStdString(), "") << "its window is full";
    kept.front()->answered();
    EXPECT_EQ(wakes, 4) << "woken again as its client's place frees";
    EXPECT_EQ(takeAll().toStdString(), "a-behind");
}

TEST_F(RequestRoom, AtAStopEveryWaitingRequestComesOutRefusedAndNoneGetsInAfter)
{
    // a1..a8 handed over, a9 and a10 waiting with their bodies, a11 over the share (a refusal).
    pool.setClientWaiting(2);
    for (int i = 1; i <= request_room::kHandedPerClient; ++i)
        put("a", QString("a%1").arg(i));
    takeAll();
    put("a", "a9");
    put("a", "a10");
    put("a", "a11");
    put("b", "b1");
    EXPECT_EQ(room->refusals(), 1);

    const std::vector<request_room::request> refused = room->close("stopping");
    QStringList shown;
    for (const request_room::request& r : refused) {
        EXPECT_TRUE(r.body.isEmpty());
        shown << r.head.value("cmd_id").toString() + "=" +
                     (r.refusal.startsWith("Too many commands waiting") ? QString("share") : r.refusal);
    }
    shown.sort();
    EXPECT_EQ(shown.join(' ').toStdString(), "a10=stopping a11=share a9=stopping b1=stopping");
    EXPECT_EQ(room->waiting(), 0);
    EXPECT_EQ(room->refusals(), 0);
    EXPECT_EQ(pool.held("a") + pool.held("b"), 0) << "their room in the pool given back";

    request_room::request late;
    late.client = "c";
    late.body = "x";
    EXPECT_FALSE(room->put(late, 0)) << "refused at once from the stop on";
    EXPECT_EQ(room->closedWhy().toStdString(), "stopping");
    EXPECT_EQ(takeAll().toStdString(), "");
    EXPECT_EQ(room->handedOver("a"), request_room::kHandedPerClient) << "what was handed over is its taker's";
}
