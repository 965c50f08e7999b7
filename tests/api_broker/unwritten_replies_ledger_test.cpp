// The ledger of broker replies not written yet, as a table: what each claim is let hold, given
// what the clients hold before it, and whose reply waiting in line gives way for it; all clients
// together never hold more than the ceiling; a claim moved to another client.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <memory>
#include <vector>

#include "unwritten_replies.h"

namespace {

constexpr qint64 kMiB = 1024 * 1024;

struct Step {
    const char* client;
    qint64 bytes;      // the claim holds this much in all
    bool granted;
    const char* gives_way; // "" when nobody is told to
    bool waits = false;    // once held, the reply waits in line for the publisher
    bool gave = false;     // by the end, this reply has given way
};

struct Case {
    const char* name;
    std::vector<Step> steps; // each a claim of its own, kept to the end
};

} // namespace

TEST(UnwrittenRepliesLedger, WhoMayHoldWhatAndWhoGivesWay)
{
    // A share of 10 MiB, 30 MiB in all: a client alone holds up to 20 MiB.
    const Case cases[] = {
        {"a client alone holds all but one share", {{"a", 12 * kMiB, true, ""}, {"a", 8 * kMiB, true, ""},
                                                    {"a", 1 * kMiB, false, ""}}},
        {"a small reply always fits", {{"a", 20 * kMiB, true, ""}, {"a", 64 * 1024, true, ""}}},
        {"a newcomer gets in beside a client alone", {{"a", 20 * kMiB, true, ""}, {"b", 10 * kMiB, true, ""}}},
        {"the share binds once another holds", {{"b", 1 * kMiB, true, ""}, {"a", 9 * kMiB, true, ""},
                                                {"a", 2 * kMiB, false, ""}}},
        {"full: the heaviest's newest reply waiting in line gives way to a newcomer",
         {{"a", 12 * kMiB, true, "", true}, {"a", 8 * kMiB, true, "", true, true}, {"b", 9 * kMiB, true, ""},
          {"c", 5 * kMiB, true, "a"}}},
        {"full: replies being made never give way, and the newcomer is refused rather than let in over the ceiling",
         {{"a", 20 * kMiB, true, ""}, {"b", 9 * kMiB, true, ""}, {"c", 5 * kMiB, false, ""}}},
        {"full: a client whose replies are being made is passed over for the next that has one waiting",
         {{"a", 20 * kMiB, true, ""}, {"b", 4 * kMiB, true, "", true}, {"b", 5 * kMiB, true, "", true, true},
          {"c", 3 * kMiB, true, "b"}}},
        {"full: no one heavier than the asker would be, the asker is refused",
         {{"a", 20 * kMiB, true, "", true}, {"b", 9 * kMiB, true, ""}, {"b", 2 * kMiB, false, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unwritten_replies ledger;
        ledger.setLimits(10 * kMiB, 30 * kMiB);
        QSignalSpy told(&ledger, &unwritten_replies::give_way);
        std::vector<std::shared_ptr<unwritten_replies::claim>> claims;
        for (const Step& s : c.steps) {
            claims.push_back(ledger.open(QString::fromLatin1(s.client)));
            const qint64 before = ledger.heldBy(QString::fromLatin1(s.client));
            EXPECT_EQ(claims.back()->hold(s.bytes), s.granted) << s.client << " " << s.bytes;
            EXPECT_EQ(ledger.heldBy(QString::fromLatin1(s.client)), before + (s.granted ? s.bytes : 0));
            const QString gives_way = told.isEmpty() ? QString() : told.takeFirst().at(0).toString();
            EXPECT_EQ(gives_way, QString::fromLatin1(s.gives_way));
            EXPECT_LE(ledger.held(), 30 * kMiB) << "the ceiling is never passed";
            if (s.waits)
                claims.back()->wait_in_line();
        }
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(claims[i]->gave_way(), c.steps[i].gave) << "claim " << i;
            EXPECT_EQ(claims[i]->hand_over(), !c.steps[i].gave) << "claim " << i << ": one that gave way goes as its refusal";
            EXPECT_EQ(claims[i]->bytes(), c.steps[i].gave || !c.steps[i].granted ? 0 : c.steps[i].bytes) << "claim " << i;
        }
        for (auto& claim : claims)
            claim->release();
        EXPECT_EQ(ledger.held(), 0);
    }
}

TEST(UnwrittenRepliesLedger, RoomLeftAndWhyNoneNameNoClient)
{
    unwritten_replies ledger;
    ledger.setLimits(10 * kMiB, 30 * kMiB);
    const auto alone = ledger.open("secret-key");
    EXPECT_EQ(alone->left(), 20 * kMiB);
    ASSERT_TRUE(alone->hold(20 * kMiB));
    EXPECT_EQ(alone->left(), 20 * kMiB) << "its own bytes count as its";
    const auto next = ledger.open("secret-key");
    EXPECT_EQ(next->left(), reply_room::kAlwaysFits);
    EXPECT_FALSE(next->hold(kMiB));
    EXPECT_TRUE(next->why_no_room().startsWith("No room now for a reply above 65536 bytes"));
    EXPECT_FALSE(next->why_no_room().contains("secret-key"));
    alone->release();
    EXPECT_EQ(next->left(), 20 * kMiB);
}

TEST(UnwrittenRepliesLedger, AClaimChargedToAnotherClientMovesWhatItHolds)
{
    unwritten_replies ledger;
    ledger.setLimits(10 * kMiB, 30 * kMiB);
    const auto first = ledger.open("key:unknown-1");
    ASSERT_TRUE(first->hold(5 * kMiB));
    first->charge_to("key:real");
    EXPECT_EQ(ledger.heldBy("key:unknown-1"), 0);
    EXPECT_EQ(ledger.heldBy("key:real"), 5 * kMiB);
    EXPECT_EQ(first->client(), "key:real");

    const auto second = ledger.open("key:unknown-2");
    second->charge_to("key:real");
    second->charge_to(QString()); // nobody found: stays
    ASSERT_TRUE(second->hold(15 * kMiB)) << "the real key alone holds all but one share";
    EXPECT_FALSE(second->hold(16 * kMiB)) << "and no more";
    EXPECT_EQ(ledger.heldBy("key:real"), 20 * kMiB);
    EXPECT_EQ(ledger.held(), 20 * kMiB);
    first->release();
    second->release();
    EXPECT_EQ(ledger.held(), 0);
}
