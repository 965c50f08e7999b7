// The device list's own filters and the shard rules of the device commands (ids read unsigned
// by the list, signed by the write and delete commands).
#include <gtest/gtest.h>

#include "clock.h"
#include "device_list_filters.h"
#include "shard.h"

using namespace device_list;

namespace {

constexpr qint64 kNow = 1700000000000;

// A device that passes hasInvalidParameters: both frequencies lie inside their bands and the
// revision is high enough for a wa type. Tests change one aspect of it at a time, so a failing row
// points to that aspect.
vantri_dev_model valid()
{
    vantri_dev_model d;
    d.modem_id = 1;
    d.vantri_ver = 5;
    d.hw_type = QStringLiteral("meter");
    d.ul_base_freq = 868800000;
    d.dl_base_freq = 869100000;
    return d;
}

vantri_dev_model::bs_state entry(quint32 bs, double f_offset, float snr, qint64 heard_ago_s)
{
    vantri_dev_model::bs_state s;
    s.bs_id = bs;
    s.f_offset = f_offset;
    s.aver_snr = snr;
    s.last_hb_ts = QDateTime::fromMSecsSinceEpoch(kNow - heard_ago_s * 1000, Qt::UTC);
    return s;
}

} // namespace

// Ownership is id % instances == instance, with the signedness of the id deciding the result for
// negative ids. A count of 0 or 1 means that nothing is split, so 0 never reaches the modulo.
TEST(DeviceListFilters, ShardRules)
{
    struct Row {
        const char* name;
        qint64 id;
        int instances, instance;
        bool unsignedRule, signedRule;
    } rows[] = {
        {"one instance serves all", 10, 1, 0, true, true},
        {"no instance count serves all", 10, 0, 0, true, true},
        {"10 of 2 is instance 0", 10, 2, 0, true, true},
        {"10 of 2 is not instance 1", 10, 2, 1, false, false},
        {"11 of 2 is instance 1", 11, 2, 1, true, true},
        {"-1 of 2: unsigned 4294967295 is instance 1, signed never", -1, 2, 1, true, false},
        {"-2 of 2: unsigned is instance 0, signed -2 % 2 is 0", -2, 2, 0, true, true},
    };
    for (const Row& r : rows) {
        // The extra parentheses are needed: the preprocessor would otherwise split the macro's
        // arguments at the comma inside the braces.
        EXPECT_EQ((Shard{r.instances, r.instance}.owns(quint32(r.id))), r.unsignedRule) << r.name;
        // C++ keeps the dividend's sign in a remainder, so -1 % 2 is -1, which matches neither
        // instance 0 nor 1. Read unsigned, the same id is odd and belongs to instance 1.
        EXPECT_EQ((Shard{r.instances, r.instance}.owns(qint32(r.id))), r.signedRule) << r.name;
    }
}

TEST(DeviceListFilters, InvalidParameters)
{
    struct Row {
        const char* name;
        std::function<void(vantri_dev_model&)> change;
        bool invalid;
    } rows[] = {
        {"plain device", [](vantri_dev_model&) {}, false},
        {"band edges are valid",
         [](vantri_dev_model& d) {
             // Both limits are inclusive: 960000000 passes here and 960000001 fails below, as
             // 300000000 passes for the downlink and 299999999 fails.
             d.ul_base_freq = 960000000;
             d.dl_base_freq = 300000000;
             d.prot_model.dl_mode = vantri_mode_t::OFF;
         },
         false},
        {"ul below its band", [](vantri_dev_model& d) { d.ul_base_freq = 859999999; }, true},
        {"ul above its band", [](vantri_dev_model& d) { d.ul_base_freq = 960000001; }, true},
        {"dl below its band", [](vantri_dev_model& d) { d.dl_base_freq = 299999999; }, true},
        {"dl above its band", [](vantri_dev_model& d) { d.dl_base_freq = 960000001; }, true},
        {"mode beyond OFF", [](vantri_dev_model& d) { d.prot_model.dl_mode = static_cast<vantri_mode_t>(5); }, true},
        {"revision 4 on a wa type",
         [](vantri_dev_model& d) {
             // The letters wa count anywhere in the type, not just at its start, and such a type
             // needs a revision above 4.
             d.vantri_ver = 4;
             d.hw_type = "swater";
         },
         true},
        {"revision 0 on a wa type",
         [](vantri_dev_model& d) {
             d.vantri_ver = 0;
             d.hw_type = "wa";
         },
         true},
        {"revision 5 on a wa type",
         [](vantri_dev_model& d) { d.hw_type = "water"; }, false},
        {"WA in capitals does not count",
         [](vantri_dev_model& d) {
             // The search for wa is case-sensitive, so this type escapes the revision rule that
             // refuses swater with the same revision.
             d.vantri_ver = 4;
             d.hw_type = "WATER";
         },
         false},
    };
    for (const Row& r : rows) {
        // A fresh copy for each row keeps one row's change from reaching the next.
        vantri_dev_model d = valid();
        r.change(d);
        EXPECT_EQ(hasInvalidParameters(d), r.invalid) << r.name;
    }
}

TEST(DeviceListFilters, OffsetAndWorkingStation)
{
    // workingStation judges how recently a station was heard, so the clock is held at the kNow
    // from which the entries' times are counted.
    tarvex::FixedClockScope clock(kNow);
    vantri_dev_model none = valid();
    EXPECT_FALSE(hasOffsetBeyond(none, 0)) << "a device without stations is dropped";
    EXPECT_EQ(workingStation(none), 0u);

    vantri_dev_model d = valid();
    // The larger offset and the better SNR sit on different stations, so the two functions must
    // pick different entries. Station 3 decides the offset, as 150.5 is beyond 150 but not 151.
    // Station 5 wins on SNR, 9 against 4, although station 3 was heard later.
    d.bs_data.insert(3, entry(3, -150.5, 4.0f, 60));
    d.bs_data.insert(5, entry(5, 20.0, 9.0f, 120));
    EXPECT_TRUE(hasOffsetBeyond(d, 150)) << "absolute value counts";
    EXPECT_FALSE(hasOffsetBeyond(d, 151));
    EXPECT_TRUE(hasOffsetBeyond(d, 0));
    EXPECT_TRUE(hasOffsetBeyond(d, -1000));
    EXPECT_EQ(workingStation(d), 5u) << "best SNR among the recent stations";

    // The entries are still in bs_data; the flag alone makes readers treat the device as having no
    // stations.
    d.bs_data_clear_pending = true;
    EXPECT_FALSE(hasOffsetBeyond(d, 0)) << "a pending clear hides the stations";

    vantri_dev_model old = valid();
    // The SNR of 9 would win if age did not matter; 181 days is one day past the window.
    old.bs_data.insert(3, entry(3, 0, 9.0f, 181LL * 86400));
    EXPECT_EQ(workingStation(old), 0u) << "nothing heard within 180 days";
}
