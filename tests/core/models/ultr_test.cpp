/*
 * Checks when two uplinks count as the same packet heard by different stations, and how new
 * uplinks get their number and reception time. The copy tests compare records built by uplink(),
 * which differ in a chosen field or in detection time. The numbering tests read the shared counter
 * ultr::id_counter, first from one thread and then from eight at once.
 */
#include "clock.h"
#include "ultr.h"

#include <QThread>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

const qint64 kT0 = 1'700'000'000'000;  // ms

// Builds from a filled model, so the uplink keeps the model's own number and takes none from the
// counter.
ultr uplink(quint32 station, qint64 detectedMs, vantri_phy_channel_t phy = UL_DBPSK_3200_PROT_D)
{
    ultr_model m;
    m.iterator = 5;
    m.f_ack = true;
    m.phy = phy;
    m.payload = QByteArray::fromHex("0102");
    m.station_id = station;
    m.time_detected = QDateTime::fromMSecsSinceEpoch(detectedMs, Qt::UTC);
    return ultr(m);
}

} // namespace

TEST(UplinkCopyTest, SamePacketFromAnotherStation)
{
    struct Row {
        const char* what;
        ultr other;
        bool copy;
    };
    const ultr base = uplink(5, kT0);
    // Starts from a matching packet at station 7 and changes one field, so a row that expects
    // false can fail to match only because of that field.
    auto with = [&](auto change) {
        ultr u = uplink(7, kT0);
        change(u.get_mutable_model());
        return u;
    };
    const Row rows[] = {
        {"fast phy 10 s apart", uplink(7, kT0 + 10'000), true},
        {"fast phy 11 s apart", uplink(7, kT0 + 11'000), false},
        {"fast phy 10 s earlier", uplink(7, kT0 - 10'000), true},
        {"same station", uplink(5, kT0), false},
        {"other iterator", with([](ultr_model& m) { m.iterator = 6; }), false},
        {"other system flag", with([](ultr_model& m) { m.f_system = true; }), false},
        {"other ack flag", with([](ultr_model& m) { m.f_ack = false; }), false},
        {"other multi flag", with([](ultr_model& m) { m.f_multi = true; }), false},
        {"other phy", with([](ultr_model& m) { m.phy = UL_DBPSK_25600_PROT_D; }), false},
        {"longer payload", with([](ultr_model& m) { m.payload = QByteArray::fromHex("010200"); }), false},
        {"other bytes", with([](ultr_model& m) { m.payload = QByteArray::fromHex("0103"); }), false},
        {"invalid detection time", with([](ultr_model& m) { m.time_detected = QDateTime(); }), true},
        {"other device is not compared", with([](ultr_model& m) { m.modem_id = 99; }), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // This operator== means copy, not equality: two uplinks from the same station never match,
        // even with equal contents. It therefore does not suit searches for an identical record.
        EXPECT_EQ(base == row.other, row.copy);
    }
}

TEST(UplinkCopyTest, SlowPhysAllowThirtySeconds)
{
    struct Row {
        vantri_phy_channel_t phy;
        qint64 apartMs;
        bool copy;
    };
    // The bit rate alone does not set the limit: 3200 PROT_E allows 30 s, while 3200 PROT_D in the
    // test above allows 10 s. Both limits include their end.
    const Row rows[] = {
        {UL_DBPSK_50_PROT_D, 30'000, true},   {UL_DBPSK_50_PROT_D, 31'000, false},
        {UL_DBPSK_25600_PROT_D, 10'000, true}, {UL_DBPSK_25600_PROT_D, 11'000, false},
        {UL_DBPSK_3200_PROT_E, 30'000, true},  {UL_DBPSK_3200_PROT_E, 31'000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.phy);
        SCOPED_TRACE(row.apartMs);
        EXPECT_EQ(uplink(5, kT0, row.phy) == uplink(7, kT0 + row.apartMs, row.phy), row.copy);
    }
}

TEST(UplinkRecord, NewUplinksAreNumberedAndStampedWithTheClock)
{
    tarvex::FixedClockScope clock(kT0);
    // Holds the number the next uplink will get. The checks count from it because other tests in
    // the same process may have advanced the counter.
    const int first = ultr::id_counter.load();
    const ultr a;
    const ultr b;
    EXPECT_EQ(a.get_model().sequence, first);
    EXPECT_EQ(b.get_model().sequence, first + 1);
    EXPECT_EQ(a.get_model().time_received.toMSecsSinceEpoch(), kT0);
    EXPECT_EQ(a.delivery.sequence, 0u) << "from no station-link delivery";
    EXPECT_FALSE(a.delivery.redelivered);

    // A record keeps its own number and reception time.
    ultr_model m;
    m.sequence = 4242;
    m.time_received = QDateTime::fromMSecsSinceEpoch(5, Qt::UTC);
    const ultr fromRecord(m);
    EXPECT_EQ(fromRecord.get_model().sequence, 4242);
    EXPECT_EQ(fromRecord.get_model().time_received.toMSecsSinceEpoch(), 5);
    // Two numbers were used, by a and b; building from a record took none.
    EXPECT_EQ(ultr::id_counter.load(), first + 2);
}

TEST(UplinkRecord, NumbersStayUniqueAcrossThreads)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. Each thread appends only to
        // its own inner vector, and the outer one already has its full size, so no lock is needed.
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < kEach; ++i)
                seen[t].push_back(ultr().get_model().sequence);
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<int> all;
    for (const auto& v : seen)
        all.insert(v.begin(), v.end());
    // The set drops duplicates, so a single repeated number would leave fewer than 8 * 2000 =
    // 16000 entries.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}
