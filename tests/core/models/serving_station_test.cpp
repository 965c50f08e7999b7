/*
 * Checks how a device picks the station that serves it, by rating and SNR, by RSSI, or by uplink
 * and downlink SNR together, and how it finds its last downlink time. Rows describe stations by
 * how many seconds ago things happened; device() turns them into a model with absolute times. The
 * fixture holds the clock at the same instant those times are counted from, so limits can be
 * tested to the second. Each choice returns a station id, or 0 for none, and writes its measure
 * through a reference.
 */
#include "clock.h"
#include "vantri_dev_model.h"

#include <gtest/gtest.h>

namespace {

const qint64 kNowS = 1'700'000'000;
constexpr quint32 kDay = 1440;  // minutes

QDateTime at(qint64 secsBeforeNow)
{
    return QDateTime::fromSecsSinceEpoch(kNowS - secsBeforeNow, Qt::UTC);
}

// Rows fill this by position, so reordering the fields changes the meaning of the tables without a
// compile error in many cases. The defaults match those of a new station entry.
struct St {
    quint32 id;
    qint64 heardAgo;          // seconds before now; -1: never
    quint32 rating = 0;
    float snr = 0.0f;
    float rssi = -120.0f;
    float dlNsnr = 0.0f;
    qint64 successAgo = -1;   // seconds before now; -1: never
};

vantri_dev_model device(std::initializer_list<St> stations,
                        vantri_mode_t mode = vantri_mode_t::NRX)
{
    vantri_dev_model m;
    m.prot_model.dl_mode = mode;
    for (const St& s : stations) {
        vantri_dev_model::bs_state& b = m.bs_data[s.id];
        b.bs_id = s.id;
        // A negative age leaves the time invalid, which is how the model marks something that
        // never happened.
        if (s.heardAgo >= 0)
            b.last_hb_ts = at(s.heardAgo);
        b.rating = s.rating;
        b.aver_snr = s.snr;
        b.aver_rssi = s.rssi;
        b.aver_dl_nsnr = s.dlNsnr;
        if (s.successAgo >= 0)
            b.last_success_dl_ts = at(s.successAgo);
    }
    return m;
}

class ServingStation : public ::testing::Test {
protected:
    // The clock takes milliseconds, hence the factor 1000. As a fixture member it is set before
    // each test body and released after it.
    tarvex::FixedClockScope clock{kNowS * 1000};
};

} // namespace

TEST_F(ServingStation, WorkedExampleRatingAgainstThreeDecibels)
{
    struct Row {
        const char* what;
        qint64 bSuccessAgo;   // B's last successful downlink
        quint32 expected;
        float snr;
    };
    // A rating 200 / SNR 5.9, B rating 100 / SNR 9.5, both heard 60 s ago.
    const Row rows[] = {
        {"B never had a downlink", -1, 2, 9.0f},
        {"B delivered a day ago", 86400, 2, 9.0f},
        {"B delivered just under a week before the newest contact", 60 + 604799, 2, 9.0f},
        {"B delivered a week before the newest contact", 60 + 604800, 1, 5.9f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const vantri_dev_model m = device({{1, 60, 200, 5.9f, -100, 0, 100},
                                           {2, 60, 100, 9.5f, -100, 0, row.bSuccessAgo}});
        float snr = -1.0f;
        EXPECT_EQ(m.calc_work_bs_for_device(kDay, snr, {}), row.expected);
        EXPECT_FLOAT_EQ(snr, row.snr);
    }
}

TEST_F(ServingStation, RatingChoiceEdges)
{
    struct Row {
        const char* what;
        vantri_dev_model m;
        QList<quint32> excluded;
        quint32 expected;
        float snr;  // -1 means left untouched
    };
    // A result of 0 comes in two forms: with no recent contact the output stays untouched, while
    // with a contact but no winner it becomes 0. The window is 1440 * 60 = 86400 s, so a station
    // heard 86401 s ago is too old.
    const Row rows[] = {
        {"no stations: gate closed, output untouched", device({}), {}, 0, -1.0f},
        {"only station heard too long ago", device({{1, 86401, 10, 5.0f}}), {}, 0, -1.0f},
        {"equal ratings: best SNR wins", device({{1, 10, 100, 4.0f}, {2, 10, 100, 7.2f}}), {}, 2, 7.0f},
        {"rated station within 3 dB keeps it",
         device({{1, 10, 300, 6.0f, -120, 0, 100}, {2, 10, 100, 8.5f}}), {}, 1, 6.0f},
        {"negative SNR does not beat zero", device({{1, 10, 0, -0.5f}}), {}, 0, 0.0f},
        {"excluded station neither counts nor moves the contact",
         device({{1, 10, 500, 20.0f}, {2, 100, 100, 3.0f}}), {1}, 2, 3.0f},
        {"station heard exactly one window before the newest is out",
         device({{1, 0, 0, 4.0f}, {2, 86400, 0, 9.0f}}), {}, 1, 4.0f},
        {"station id 0 moves no contact",
         device({{0, 10, 0, 9.0f}}), {}, 0, -1.0f},
        {"rating needs a recent delivery or none",
         device({{1, 10, 900, 1.0f, -120, 0, 2 * 86400}, {2, 10, 0, 2.0f}}), {}, 2, 2.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Starts at a value the choice does not produce in these rows, so an untouched output can
        // be told from a written 0.
        float snr = -1.0f;
        EXPECT_EQ(row.m.calc_work_bs_for_device(kDay, snr, row.excluded), row.expected);
        EXPECT_FLOAT_EQ(snr, row.snr);
    }
}

TEST_F(ServingStation, ByRssi)
{
    struct Row {
        const char* what;
        vantri_dev_model m;
        quint32 expected;
        float rssi;
    };
    // Truncation goes towards zero, so -95.4 becomes -95. The search starts from -200, which is
    // what comes back when the only station is at -250. A contact 90000 s old lies outside the
    // 86400 s window.
    const Row rows[] = {
        {"strongest wins, truncated", device({{1, 10, 0, 0, -101.7f}, {2, 20, 0, 0, -95.4f}}), 2, -95.0f},
        {"tie keeps the lower id", device({{1, 10, 0, 0, -90.0f}, {2, 10, 0, 0, -90.0f}}), 1, -90.0f},
        {"gate closed leaves the output", device({{1, 90000, 0, 0, -90.0f}}), 0, 1.0f},
        {"no candidate above -200", device({{1, 10, 0, 0, -250.0f}}), 0, -200.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        float rssi = 1.0f;
        EXPECT_EQ(row.m.calc_work_bs_for_device_byRSSI(kDay, rssi, {}), row.expected);
        EXPECT_FLOAT_EQ(rssi, row.rssi);
    }
}

TEST_F(ServingStation, ByTwoSnr)
{
    struct Row {
        const char* what;
        vantri_dev_model m;
        quint32 expected;
        float metric;
    };
    // Each SNR is truncated before comparing, so 4.0 and 4.9 tie at 4, and 0.9 becomes 0 and does
    // not win. With DRX station 1 gets 5 + 9 = 14 against 6 + 0. With CRX 5 + 2.7 = 7.7 is
    // truncated again to 7.
    const Row rows[] = {
        {"uplink SNR only without listening",
         device({{1, 10, 0, 5.9f, -120, 9.0f}, {2, 10, 0, 6.1f, -120, 0.0f}}), 2, 6.0f},
        {"DRX adds the downlink SNR",
         device({{1, 10, 0, 5.9f, -120, 9.0f}, {2, 10, 0, 6.1f, -120, 0.0f}}, vantri_mode_t::DRX), 1, 14.0f},
        {"CRX adds and truncates again",
         device({{1, 10, 0, 5.0f, -120, 2.7f}}, vantri_mode_t::CRX), 1, 7.0f},
        {"tie keeps the lower id", device({{3, 10, 0, 4.0f}, {4, 10, 0, 4.9f}}), 3, 4.0f},
        {"all metrics zero or negative", device({{1, 10, 0, -0.5f}, {2, 10, 0, 0.9f}}), 0, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        float metric = -1.0f;
        EXPECT_EQ(row.m.calc_work_bs_for_device_by2SNR(259200, metric, {}), row.expected);
        EXPECT_FLOAT_EQ(metric, row.metric);
    }
}

TEST_F(ServingStation, LastDownlinkTimeOverAllStations)
{
    vantri_dev_model m = device({{0, 10, 0, 0, -120, 0, 5}, {3, 10, 0, 0, -120, 0, 500}, {4, 10, 0, 0, -120, 0, 200}});
    m.bs_data[4].last_unsuccess_dl_ts = at(900);
    // Station 0 does not count, whatever its time.
    EXPECT_EQ(m.calc_last_success_dl_time(true), at(200));
    // The argument selects which times are searched: true the successful downlinks, false the
    // unsuccessful ones. Only station 4 has an unsuccessful one here.
    EXPECT_EQ(m.calc_last_success_dl_time(false), at(900));

    const vantri_dev_model onlyZero = device({{0, 10, 0, 0, -120, 0, 5}});
    EXPECT_EQ(onlyZero.calc_last_success_dl_time(true).toSecsSinceEpoch(), 0);

    vantri_dev_model beyond32Bit = device({{1, 10}});
    // 2^32 seconds is one more than 32 unsigned bits can hold, and its low 32 bits are all 0. The
    // expected result is the epoch, the same as when no station counts.
    beyond32Bit.bs_data[1].last_success_dl_ts = QDateTime::fromSecsSinceEpoch(0x1'0000'0000LL, Qt::UTC);
    EXPECT_EQ(beyond32Bit.calc_last_success_dl_time(true).toSecsSinceEpoch(), 0);
}
