// The copy window's compact hearings give the same copy verdict as the uplink's own copy test
// (ultr::operator==), keep the oldest match first and forget by reception time.
#include <gtest/gtest.h>

#include "copy_window.h"
#include "radio_support.h"

using namespace radiotest;

namespace {

// Hearings made with the defaults differ only in their station, so a row of the table below
// changes just the field it names. Detection is given in milliseconds from kNow, and the SNR is
// 10.0 throughout, which the fold checks further down rely on.
ultr heard(quint32 bs, quint8 iter = 3, const QByteArray& payload = QByteArray(8, '\x11'), qint64 detected_ms = 0,
           vantri_phy_channel_t phy = UL_DBPSK_50_PROT_D)
{
    ultr u = uplink(0x10, bs, iter, payload, 10.0f, phy);
    u.get_mutable_model().time_detected = at(kNow + detected_ms);
    return u;
}

} // namespace

TEST(CopyWindow, SameVerdictAsTheUplinkCopyTest)
{
    struct Row {
        const char* name;
        ultr first;
        ultr later;
    };
    ultr system_flag = heard(8);
    system_flag.get_mutable_model().f_system = true;
    ultr ack_flag = heard(8);
    ack_flag.get_mutable_model().f_ack = true;
    ultr multi_flag = heard(8);
    multi_flag.get_mutable_model().f_multi = true;
    ultr undetected_first = heard(7);
    undetected_first.get_mutable_model().time_detected = QDateTime();
    // 0x103 and the default iterator 3 share their low five bits: 0x103 & 0x1F = 3. Set against
    // heard(8), it shows whether a compact hearing cut the iterator down and so took two different
    // packets for copies. The model is written directly because heard() takes only 8 bits.
    ultr big_iterator = heard(7);
    big_iterator.get_mutable_model().iterator = 0x103;
    ultr big_iterator_copy = big_iterator;
    big_iterator_copy.get_mutable_model().station_id = 8;
    // These 300-byte payloads part only at index 299, so a hearing that compared just the head of
    // a payload would give the wrong verdict.
    const QByteArray long_payload(300, '\x5a');
    QByteArray long_other = long_payload;
    long_other[299] = '\x5b';
    // The rows hold no verdicts, as the loop asks operator== for them. The time rows stand on both
    // sides of a whole second: 30999 ms is still 30 whole seconds, 31000 ms is 31.
    const Row rows[] = {
        {"another station, same packet", heard(7), heard(8)},
        {"the same station again", heard(7), heard(7)},
        {"another iterator", heard(7), heard(8, 4)},
        {"an iterator beyond the air's 5 bits, the same", big_iterator, big_iterator_copy},
        {"an iterator beyond the air's 5 bits, its low bits", big_iterator, heard(8)},
        {"another system flag", heard(7), system_flag},
        {"another acknowledgement flag", heard(7), ack_flag},
        {"another multi-packet flag", heard(7), multi_flag},
        {"another phy", heard(7), heard(8, 3, QByteArray(8, '\x11'), 0, UL_DBPSK_400_PROT_D)},
        {"another payload byte", heard(7), heard(8, 3, QByteArray(8, '\x12'))},
        {"a shorter payload", heard(7), heard(8, 3, QByteArray(7, '\x11'))},
        {"both payloads empty", heard(7, 3, QByteArray()), heard(8, 3, QByteArray())},
        {"a long payload", heard(7, 3, long_payload), heard(8, 3, long_payload)},
        {"a long payload, last byte apart", heard(7, 3, long_payload), heard(8, 3, long_other)},
        {"detected 30 s apart on a slow phy", heard(7), heard(8, 3, QByteArray(8, '\x11'), 30999)},
        {"detected 31 s apart on a slow phy", heard(7), heard(8, 3, QByteArray(8, '\x11'), 31000)},
        {"detected 31 s earlier on a slow phy", heard(7), heard(8, 3, QByteArray(8, '\x11'), -31000)},
        {"detected 10 s apart on a fast phy", heard(7, 3, QByteArray(8, '\x11'), 0, UL_DBPSK_3200_PROT_D),
         heard(8, 3, QByteArray(8, '\x11'), 10999, UL_DBPSK_3200_PROT_D)},
        {"detected 11 s apart on a fast phy", heard(7, 3, QByteArray(8, '\x11'), 0, UL_DBPSK_25600_PROT_D),
         heard(8, 3, QByteArray(8, '\x11'), 11000, UL_DBPSK_25600_PROT_D)},
        {"the first never detected", undetected_first, heard(8, 3, QByteArray(8, '\x11'), 500000)},
    };
    for (const Row& r : rows) {
        // A new window for each row, since a hearing left from an earlier row could match instead
        // of this one.
        CopyWindow w;
        w.hold(r.first.get_model(), kNow);
        const bool expected = r.later == r.first;
        EXPECT_EQ(w.findCopyOf(r.later.get_model()) != nullptr, expected) << r.name;
    }
}

TEST(CopyWindow, OldestMatchFirstAndForgottenByReceptionTime)
{
    CopyWindow w;
    ultr a = heard(7);
    ultr b = heard(7, 3, QByteArray(8, '\x11'), 20000);  // the same station again: held apart
    w.hold(a.get_model(), kNow);
    w.hold(b.get_model(), kNow + 1000);
    ASSERT_EQ(w.size(), 2);

    // Detected 10 s after a and 10 s before b, so both held hearings are in reach and only their
    // order in the window decides.
    CopyWindow::Held* first = w.findCopyOf(heard(8, 3, QByteArray(8, '\x11'), 10000).get_model());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->stationId(), 7u);
    EXPECT_EQ(first->receivedMs(), kNow) << "the oldest match wins";
    first->fold(4.0f, kNow + 5000);
    EXPECT_FLOAT_EQ(first->snr(), 10.0f) << "a weaker copy keeps the best SNR";
    EXPECT_EQ(first->receivedMs(), kNow + 5000) << "every copy keeps the hearing";
    first->fold(12.0f, kNow + 6000);
    EXPECT_FLOAT_EQ(first->snr(), 12.0f);

    // Through its folds the first hearing now counts from kNow + 6000, the second still from kNow
    // + 1000. The bound is exclusive: at kNow + 1000 the second stays, at kNow + 1001 it goes. It
    // goes although the entry before it stays, so forgetting cannot stop at the first fresh
    // hearing.
    w.forgetReceivedBefore(kNow + 1000);
    EXPECT_EQ(w.size(), 2);
    w.forgetReceivedBefore(kNow + 1001);
    ASSERT_EQ(w.size(), 1);
    w.forEach([](const CopyWindow::Held& h) { EXPECT_EQ(h.receivedMs(), kNow + 6000); });
    w.forgetReceivedBefore(kNow + 6001);
    EXPECT_TRUE(w.isEmpty());
}
