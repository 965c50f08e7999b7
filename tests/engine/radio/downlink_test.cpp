// Downlink entry: checks, TIME and KEY placeholders, statuses, the device queue of 10, the
// DRX gate, the completion of radio packets and the hand-off rules of the manager.
#include "../security/device_sim.h"
#include "crc.h"
#include "downlink_ids.h"
#include "radio_support.h"

#include <vector>

using namespace radiotest;

namespace {

dlapp_model request(quint32 modem, const QByteArray& payload = QByteArray::fromHex("A1A2A3A4A5A6"),
                    const QString& placeholder = QString(), quint32 station = 0)
{
    // The tag comes from the payload length, so two requests with payloads of equal size share an
    // id, such as tag-6 for the default payload. Tests about held ids have to set their own.
    dlapp_model dl;
    dl.tag_id = QStringLiteral("tag-%1").arg(payload.size());
    dl.modem_id = modem;
    dl.payload = payload;
    dl.placeholder = downlink_placeholder::fromText(placeholder);
    dl.station_id = station;
    dl.status = dlapp_model::dl_queued;
    return dl;
}

} // namespace

class Downlinks : public RadioTest {
protected:
    void SetUp() override
    {
        // The receive modes decide how far a request gets. Device 1 is sent to at once, device 2
        // waits to be heard and so keeps its queue for inspection, and device 3 does not listen
        // and fails its requests. Devices 123 and 124 are the sources for KEY placeholders, one
        // with a key and one without.
        EngineConfig c;
        bs_model s7 = station(7);
        s7.timezone_offset = 10800;
        c.stations = {s7, station(8)};
        vantri_dev_model crx = device(1);
        crx.prot_model.dl_mode = vantri_mode_t::CRX;
        vantri_dev_model drx = device(2);
        drx.prot_model.dl_mode = vantri_mode_t::DRX;
        vantri_dev_model nrx = device(3);
        vantri_dev_model keyed = device(123);
        keyed.no_key = false;
        // The key runs from C0 to DF with no byte repeated, so even a short piece of it can be
        // recognised in a payload.
        for (int i = 0; i < 32; ++i)
            keyed.key[size_t(i)] = quint8(0xC0 + i);
        vantri_dev_model keyless = device(124);
        c.devices = {crx, drx, nrx, keyed, keyless};
        build(c);
    }
    // Gives the statuses of one device in the order they were published: 1 is queued, 2 in
    // process, 4 success and 5 fault. Tests compare whole lists, so an extra or missing status
    // fails as well.
    QList<int> statusesOf(quint32 modem) const
    {
        QList<int> out;
        for (const auto& s : rec.statuses)
            if (s.first.modem_id == modem)
                out.append(int(s.first.status));
        return out;
    }
};

TEST_F(Downlinks, UnknownModemOrStationPublishesNothing)
{
    // Here neither the device nor, in the next request, station 55 is registered. Such requests
    // are dropped without a status, unlike refused ones, which report status 5.
    man->queue_dlapp(request(99));
    man->queue_dlapp(request(1, QByteArray(2, '\1'), QString(), 55));
    EXPECT_TRUE(rec.statuses.empty());
    man->queue_dlapp(request(1));
    EXPECT_EQ(statusesOf(1).value(0), 1) << "station 0 is accepted whatever the registry holds";
}

TEST_F(Downlinks, PlaceholderTexts)
{
    // The number before the comma is the byte offset. TIME puts four zero bytes there: 010203
    // 040506 with offset 3 becomes 010203 00000000 040506. An offset equal to the length appends,
    // one beyond it is refused. A KEY placeholder leaves the visible payload as it was.
    struct Row {
        const char* name;
        QString placeholder;
        QByteArray payload;
        bool authorised;
        QByteArray expectedPublic;  // what statuses show; empty row: refused
        QByteArray expectedSent;    // what the device gets
    } rows[] = {
        {"TIME at 3", "3,TIME", QByteArray::fromHex("010203040506"), false, QByteArray::fromHex("01020300000000040506"),
         QByteArray::fromHex("01020300000000040506")},
        {"TIME at the end", "6,TIME", QByteArray::fromHex("010203040506"), false,
         QByteArray::fromHex("01020304050600000000"), QByteArray::fromHex("01020304050600000000")},
        {"TIME wins over KEY", "0,TIMEKEY123", QByteArray::fromHex("01"), false, QByteArray::fromHex("0000000001"),
         QByteArray::fromHex("0000000001")},
        {"no name changes nothing", "2,ABC", QByteArray::fromHex("0102"), false, QByteArray::fromHex("0102"),
         QByteArray::fromHex("0102")},
        {"offset past the payload", "7,TIME", QByteArray::fromHex("010203040506"), false, QByteArray(), QByteArray()},
        {"negative offset", "-1,TIME", QByteArray::fromHex("01"), false, QByteArray(), QByteArray()},
        {"KEY from an unauthorised caller", "0,KEY123", QByteArray::fromHex("01"), false, QByteArray(), QByteArray()},
        {"KEY of a device without a key", "0,KEY124", QByteArray::fromHex("01"), true, QByteArray(), QByteArray()},
        {"KEY at the head", "0,KEY123", QByteArray::fromHex("01"), true, QByteArray::fromHex("01"),
         QByteArray::fromHex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF01")},
        // The command authorised the device its own reading names: none, for an id that is not
        // wholly digits. The engine reads the same, so it never fills another device's key.
        {"KEY with a blank before the id", "0,KEY 123", QByteArray::fromHex("01"), true, QByteArray(), QByteArray()},
        {"KEY with a blank after the id", "0,KEY123 ", QByteArray::fromHex("01"), true, QByteArray(), QByteArray()},
        {"KEY with a sign", "0,KEY+123", QByteArray::fromHex("01"), true, QByteArray(), QByteArray()},
    };
    for (const Row& r : rows) {
        SetUp();
        // The recorder is emptied after the engine has been rebuilt, so that the count of one
        // status holds for this row alone.
        rec = Recorder();
        dlapp_model dl = request(2, r.payload, r.placeholder);  // DRX: stays queued, not sent
        if (r.authorised)
            man->queue_dlapp_authorised(dl);
        else
            man->queue_dlapp(dl);
        ASSERT_EQ(rec.statuses.size(), 1u) << r.name;
        const dlapp_model& published = rec.statuses[0].first;
        // An empty expected payload marks a refusal: one status 5 and nothing in the queue.
        if (r.expectedPublic.isEmpty()) {
            EXPECT_EQ(int(published.status), 5) << r.name;
            EXPECT_TRUE(dev(2).dlQueue().isEmpty()) << r.name;
            continue;
        }
        EXPECT_EQ(int(published.status), 1) << r.name;
        EXPECT_EQ(published.payload.toHex(), r.expectedPublic.toHex()) << r.name;
        ASSERT_EQ(dev(2).dlQueue().size(), 1) << r.name;
        // The queue entry is checked as well as the status, because the key must not enter the
        // payload at this stage either. For KEY at the head, both show only 01.
        EXPECT_EQ(dev(2).dlQueue()[0].payload.toHex(), r.expectedPublic.toHex()) << r.name << " (queue entry)";
    }
}

TEST_F(Downlinks, KeyOfAnUnknownDeviceWaitsForStorageAndIsQueuedOnce)
{
    man->queue_dlapp_authorised(request(2, QByteArray::fromHex("01"), "1,KEY777"));
    // The question to storage carries the whole request along, and the test hands it back with the
    // answer. That is how the engine knows which downlink was waiting for this key.
    ASSERT_EQ(rec.questions.size(), 1u);
    EXPECT_EQ(rec.questions[0].first, 777u);
    EXPECT_EQ(rec.questions[0].second.modem_id, 2u);
    EXPECT_TRUE(rec.statuses.empty()) << "not queued before the key is there";
    vantri_dev_model stored = device(777);
    stored.no_key = false;
    stored.key.fill(0x77);
    // The second argument tells whether the device is absent from storage: false brings a usable
    // key device, true below leads to the refusal.
    man->db_all_device_params_updated(stored, false, rec.questions[0].second);
    ASSERT_EQ(rec.statuses.size(), 1u);
    EXPECT_EQ(int(rec.statuses[0].first.status), 1);
    EXPECT_EQ(rec.statuses[0].first.payload, QByteArray::fromHex("01")) << "the status never carries the key";
    EXPECT_EQ(dev(2).dlQueue().size(), 1);

    // Not in storage: refused with status 5.
    man->queue_dlapp_authorised(request(2, QByteArray::fromHex("02"), "0,KEY778"));
    man->db_all_device_params_updated(device(778), true, rec.questions.back().second);
    EXPECT_EQ(int(rec.statuses.back().first.status), 5);
    EXPECT_EQ(dev(2).dlQueue().size(), 1);
}

TEST_F(Downlinks, EleventhRequestIsRefusedAndItsStationStillBecomesMain)
{
    // With equal ratings neither station is ahead. The refused request names station 8, and still
    // the ratings end at 600 and 0, so the change of main station takes place before the full
    // queue is noticed.
    dev(2).mutable_model().bs_data[7].rating = 300;
    dev(2).mutable_model().bs_data[8].rating = 300;
    for (int i = 0; i < 10; ++i)
        man->queue_dlapp(request(2));
    EXPECT_EQ(dev(2).dlQueue().size(), 10);
    man->queue_dlapp(request(2, QByteArray(3, '\3'), QString(), 8));
    // The eleventh request is first published with status 1 and then with 5, hence 10 + 2 = 12
    // entries, while the queue itself stays at ten.
    EXPECT_EQ(statusesOf(2).size(), 12) << "11 queued, then the refusal";
    EXPECT_EQ(statusesOf(2).last(), 5);
    EXPECT_EQ(dev(2).dlQueue().size(), 10);
    EXPECT_EQ(dev(2).model().bs_data.value(8).rating, 600u);
    EXPECT_EQ(dev(2).model().bs_data.value(7).rating, 0u);
}

TEST_F(Downlinks, DrxDeviceWaitsUntilItIsHeard)
{
    man->queue_dlapp(request(2));
    EXPECT_EQ(statusesOf(2), (QList<int>{1}));
    EXPECT_EQ(int(dev(2).dlQueue()[0].status), 1);
}

TEST_F(Downlinks, NonListeningDeviceFailsItsRequest)
{
    man->queue_dlapp(request(3));
    // The request runs through the normal sequence and fails only once it is in process. It must
    // also leave the queue, or it would block those behind it.
    EXPECT_EQ(statusesOf(3), (QList<int>{1, 2, 5}));
    EXPECT_TRUE(dev(3).dlQueue().isEmpty());
}

TEST_F(Downlinks, StatusSequenceRecordsStationPhyAndSignal)
{
    dlapp_model dl = request(1);
    // Bit 0x40 asks for the acknowledgement and the low six bits name a phy, where 63 means none.
    // In the final status those bits carry the phy that was used.
    dl.flags = 0x40 | 0x3F;  // acknowledgement requested
    man->queue_dlapp(dl);
    EXPECT_EQ(statusesOf(1), (QList<int>{1, 2}));
    // These calls stand in for the radio: they record station, phy, noise and SNR of the last
    // packet. They must come before dl_finished, which builds the status from them.
    dev(1).setLastSentDl(7, DL_PSK_500);
    dev(1).set_last_dl_noise(-118);
    dev(1).mutable_model().last_dl_snr = 12.7f;
    dev(1).dl_finished(dlapp_model::dl_success);
    ASSERT_EQ(statusesOf(1), (QList<int>{1, 2, 4}));
    const dlapp_model& done = rec.statuses.back().first;
    EXPECT_EQ(done.station_id, 7u);
    EXPECT_EQ(done.flags, quint8(0x40 | DL_PSK_500));
    EXPECT_EQ(done.noise, -118);
    // The status holds whole decibels, and 12.7 is cut to 12, not rounded to 13.
    EXPECT_EQ(done.snr, 12);

    // Without an acknowledgement request: the current best station, no signal values.
    dev(1).mutable_model().bs_data[8].bs_id = 8;
    dev(1).mutable_model().bs_data[8].last_hb_ts = now();
    dev(1).mutable_model().bs_data[8].rating = 100;
    dev(1).protocol().Vantri_Clear_TX_Buffer();  // the engine is done with the first one
    man->queue_dlapp(request(1));
    // Without an acknowledgement the request ends when its packet has been handed over.
    if (statusesOf(1).size() == 5)
        dev(1).dl_finished(dlapp_model::dl_success);
    // The first three entries belong to the acknowledged request, so only what follows them is
    // compared.
    ASSERT_EQ(statusesOf(1).mid(3), (QList<int>{1, 2, 4}));
    const dlapp_model& plain = rec.statuses.back().first;
    EXPECT_EQ(int(plain.status), 4);
    EXPECT_EQ(plain.station_id, 8u);
    EXPECT_EQ(plain.noise, 0);
    EXPECT_EQ(plain.snr, 0);

    // A verdict with an empty queue does nothing.
    const size_t before = rec.statuses.size();
    // A late verdict can arrive when no request is left to take it. It must neither publish a
    // status nor touch an empty queue.
    dev(1).dl_finished(dlapp_model::dl_fault);
    EXPECT_EQ(rec.statuses.size(), before);
}

TEST_F(Downlinks, AFailedRequestReadsBackWhatItAskedFor)
{
    // The device's previous downlink went through station 7 on DL_PSK_500.
    struct Row {
        const char* name;
        quint32 station;    // asked; 0 none
        qint32 phy;         // asked; 63 none
        quint32 handedVia;  // a packet of this request handed to this station; 0 none
        quint32 expectedStation;
        int expectedPhy;
    } rows[] = {
        {"station and phy named, nothing handed over", 8, DL_PSK_5000, 0, 8, DL_PSK_5000},
        {"station and phy named, a packet through another station", 8, DL_PSK_5000, 7, 8, DL_PSK_5000},
        {"nothing named, nothing handed over", 0, dlapp_model::no_phy, 0, 0, dlapp_model::no_phy},
        {"nothing named, a packet through station 8", 0, dlapp_model::no_phy, 8, 8, DL_PSK_FASTDL},
        {"only the phy named, a packet through station 8", 0, DL_PSK_5000, 8, 8, DL_PSK_5000},
    };
    for (const Row& r : rows) {
        SetUp();
        rec = Recorder();
        // The record of the previous downlink is there to be confused with this one: a failed
        // request that read it would report station 7 or DL_PSK_500, which no row expects.
        dev(1).setLastSentDl(7, DL_PSK_500);
        dlapp_model dl = request(1, QByteArray::fromHex("A1A2"), QString(), r.station);
        // The phy goes into the low six bits beside the acknowledgement bit. With no phy asked
        // that is 0x40 | 63 = 0x7F, and reading it back must give 63 again.
        dl.flags = static_cast<quint8>(0x40 | r.phy);
        man->queue_dlapp(dl);
        ASSERT_EQ(statusesOf(1), (QList<int>{1, 2})) << r.name;
        if (r.handedVia != 0) {
            // Handing a packet over directly fills in only what the request left open. With
            // station 8 and DL_PSK_5000 asked, a packet through station 7 changes neither. With
            // nothing asked, station 8 and DL_PSK_FASTDL are reported.
            dltr packet;
            packet.phy = DL_PSK_FASTDL;
            packet.get_mutable_model().station_id = r.handedVia;
            packet.get_mutable_model().payload = QByteArray::fromHex("0102030405060708");
            dev(1).send_dl(packet);
        }
        // The acknowledgement flag has kept the request in process until here, so the verdict
        // falls on this request and not on an empty queue.
        dev(1).dl_finished(dlapp_model::dl_fault);
        ASSERT_EQ(statusesOf(1), (QList<int>{1, 2, 5})) << r.name;
        const dlapp_model& failed = rec.statuses.back().first;
        EXPECT_EQ(failed.station_id, r.expectedStation) << r.name;
        EXPECT_EQ(failed.flags & 0x3F, r.expectedPhy) << r.name;
        EXPECT_EQ(failed.flags & 0x40, 0x40) << r.name << ": the acknowledgement asked stays";
    }
}

TEST_F(Downlinks, RevisionFiveWithoutHandshakeIsReportedInTheNoAcknowledgementForm)
{
    // The previous downlink went through station 7 with a reported signal.
    VantriDev& d = dev(1);
    // Zero messages per acknowledgement means the device is never asked to confirm. The request
    // therefore ends with status 4 by itself, and this test calls no dl_finished.
    d.protocol().mutable_model()->dl_messages_per_ack = 0;
    // Station 7 with noise -118 and SNR 12.7 belongs to the earlier downlink. Any of these values
    // in the result would mean that old signal data was reported for the new request.
    d.setLastSentDl(7, DL_PSK_500);
    d.set_last_dl_noise(-118);
    d.mutable_model().last_dl_snr = 12.7f;
    auto& best = d.mutable_model().bs_data[8];
    best.bs_id = 8;
    best.last_hb_ts = now();
    best.rating = 100;

    dlapp_model dl = request(1);
    dl.flags = 0x40 | 0x3F;  // asks for an acknowledgement the device is never asked for
    man->queue_dlapp(dl);
    ASSERT_EQ(statusesOf(1), (QList<int>{1, 2, 4}));
    const dlapp_model& done = rec.statuses.back().first;
    EXPECT_EQ(done.flags & 0x40, 0) << "sent without asking, reported without the flag";
    EXPECT_EQ(done.station_id, 8u) << "the best station, not the previous downlink's";
    EXPECT_EQ(done.snr, 0);
    EXPECT_EQ(done.noise, 0);
}

TEST_F(Downlinks, SendDlCompletesThePacket)
{
    struct Row {
        const char* name;
        QString placeholder;
        quint32 station;
        QString expected;
    } rows[] = {
        {"TIME gets the station's zone", "12,TIME", 7, "12,[TIME|10800]"},
        {"TIME with a zone keeps it", "12,TIME|3600", 7, "12,[TIME|3600]"},
        {"other text unchanged", "12,ABC", 7, "12,ABC"},
        {"no station: unchanged", "12,TIME", 0, "12,TIME"},
    };
    for (const Row& r : rows) {
        dltr d;
        d.placeholder = r.placeholder;
        d.phy = DL_PSK_500;
        d.get_mutable_model().station_id = r.station;
        d.get_mutable_model().payload = QByteArray::fromHex("0102030405060708");
        // The device fills in what the packet leaves open. A bare TIME gets the zone of the
        // packet's station, 10800 for station 7, while a zone already present is kept and both are
        // put in brackets. Modem id and power are set whether or not a station is named.
        dev(1).send_dl(d);
        EXPECT_EQ(d.placeholder, r.expected) << r.name;
        EXPECT_EQ(d.get_model().modem_id, 1u) << r.name;
        EXPECT_FLOAT_EQ(d.power, 14.0f) << r.name;
    }
    // CRC-16/MODBUS of 01..08 is 0x06F3 (independent catalogue check of the algorithm: "123456789" -> 0x4B37).
    dltr d;
    d.get_mutable_model().station_id = 7;
    d.get_mutable_model().payload = QByteArray("12345678");
    // Only a frequency of 0 is replaced, as the packet without a frequency at the end of this test
    // shows.
    d.frequency = 869000000.0;
    dev(1).send_dl(d);
    EXPECT_EQ(d.frequency, 869000000.0) << "a set frequency is kept";
    const QByteArray nine("123456789");
    EXPECT_EQ(CRC16(reinterpret_cast<const uint8_t*>(nine.constData()), 9, 0xFFFF), 0x4B37);
    // The internal checksum covers the first eight payload bytes as they stand in the completed
    // packet, with the start value 0xFFFF.
    EXPECT_EQ(d.get_model().crc_internal,
              CRC16(reinterpret_cast<const uint8_t*>(d.get_model().payload.constData()), 8, 0xFFFF));
    // Short payloads: the zero-padded 8 bytes, never past the buffer.
    dltr s;
    // Two bytes are fewer than the eight the checksum covers, so the missing six count as zeros.
    // Reading on in the buffer would make the result depend on whatever lies behind it.
    s.get_mutable_model().payload = QByteArray::fromHex("0102");
    dev(1).send_dl(s);
    const QByteArray padded = QByteArray::fromHex("0102000000000000");
    EXPECT_EQ(s.get_model().crc_internal, CRC16(reinterpret_cast<const uint8_t*>(padded.constData()), 8, 0xFFFF));
    EXPECT_GT(s.frequency, 0.0) << "frequency 0 is replaced by the station's downlink frequency";
}

TEST_F(Downlinks, ManagerHandOffRules)
{
    // The station number matters for the cap: with ax_build 2 a power of 25 is cut to 23 on 8500
    // and 9600 but kept on 9500, and with ax_build 1 it is kept on 8500 too. The fast phy moves
    // the priority from 0 to 2, and DL_PSK_500 leaves it at 0.
    struct Row {
        const char* name;
        quint32 station;
        int ax_build;
        float power;
        vantri_phy_channel_t phy;
        int priority;
        bool sent;
        float expectedPower;
        int expectedPriority;
    } rows[] = {
        {"no station: saved as INFO", 0, 1, 25, DL_PSK_500, 0, false, 25, 0},
        {"fast phy raises priority", 8500, 1, 20, DL_DBPSK_3200_PROT_D, 0, true, 20, 2},
        {"500 bit/s keeps priority", 8500, 1, 20, DL_PSK_500, 0, true, 20, 0},
        {"power capped on 8500", 8500, 2, 25, DL_PSK_500, 0, true, 23, 0},
        {"power kept on 9500", 9500, 2, 25, DL_PSK_500, 0, true, 25, 0},
        {"power capped on 9600", 9600, 2, 25, DL_PSK_500, 0, true, 23, 0},
        {"old receiver keeps power", 8500, 1, 25, DL_PSK_500, 0, true, 25, 0},
        {"deleted station: not sent", 4242, 1, 20, DL_PSK_500, 0, false, 20, 0},
    };
    // A packet of a device deleted meanwhile is never sent unenciphered.
    {
        dltr d;
        d.vantri_ver = 5;
        d.get_mutable_model().station_id = 7;
        // Device 4711 is not registered, so the manager has nothing to encipher the packet with
        // and must hold it back, although its station 7 exists.
        d.get_mutable_model().modem_id = 4711;
        d.get_mutable_model().payload = QByteArray(8, '\5');
        man->dltr_in(d);
        EXPECT_TRUE(rec.dltrs.empty());
    }
    for (const Row& r : rows) {
        SetUp();
        rec = Recorder();
        // Station 0 means none, and 4242 is left out on purpose so that the packet names a station
        // the registry does not hold.
        if (r.station != 0 && r.station != 4242) {
            bs_model s = station(r.station);
            s.ax_build = r.ax_build;
            s.binary_mark = true;
            man->handle_bs(s);
            // The mark has to be on the registered station itself, as the manager takes it from
            // there for the packet and the check at the end reads it from the packet sent.
            man->findStation(r.station)->get_mutable_model().binary_mark = true;
        }
        dltr d;
        d.power = r.power;
        d.phy = r.phy;
        d.priority = r.priority;
        d.vantri_ver = 1;
        d.get_mutable_model().station_id = r.station;
        d.get_mutable_model().modem_id = 1;
        d.get_mutable_model().payload = QByteArray(8, '\5');
        man->dltr_in(d);
        // Stored copies are collected in batches, so without the flush nothing would have reached
        // the recorder yet.
        man->flush_all_batches();
        ASSERT_EQ(rec.saved_ultrs.size(), 1u) << r.name;
        // A packet that is not sent is stored all the same, with type 20 instead of 10, so each
        // row expects exactly one saved batch.
        EXPECT_EQ(int(rec.saved_ultrs[0][0].get_model().type), r.sent ? 10 : 20) << r.name;
        EXPECT_EQ(rec.dltrs.size(), r.sent ? 1u : 0u) << r.name;
        if (r.sent) {
            EXPECT_FLOAT_EQ(rec.dltrs[0].power, r.expectedPower) << r.name;
            EXPECT_EQ(rec.dltrs[0].priority, r.expectedPriority) << r.name;
            EXPECT_TRUE(rec.dltrs[0].get_model().binary_mark) << r.name;
        }
    }
}

TEST_F(Downlinks, StoredDownlinksStartWithSendAllDls)
{
    EngineConfig c;
    c.stations = {station(7)};
    vantri_dev_model crx = device(1);
    crx.prot_model.dl_mode = vantri_mode_t::NRX;
    c.devices = {crx};
    // Stored requests wait until send_all_dls, so that building the engine publishes nothing. They
    // were queued before, so no status 1 appears again. The end of the first starts the second,
    // which gives 2, 5, 2, 5 from a single call.
    c.downlinks = {request(1), request(1)};
    build(c);
    EXPECT_TRUE(rec.statuses.empty());
    man->send_all_dls();
    EXPECT_EQ(statusesOf(1), (QList<int>{2, 5, 2, 5}));
}

TEST_F(Downlinks, AnotherDevicesKeyReachesOnlyTheStation)
{
    VantriDev& d = dev(1);
    // A slow phy is set directly in the protocol's model, as the only one allowed, so the downlink
    // uses it throughout.
    d.protocol().mutable_model()->dl_phy = DL_DBPSK_50_PROT_E;
    d.protocol().mutable_model()->dl_bitrates = {DL_DBPSK_50_PROT_E};
    auto& st = d.mutable_model().bs_data[7];
    st.bs_id = 7;
    st.rating = 100;
    st.last_hb_ts = now();
    man->queue_dlapp_authorised(request(1, QByteArray::fromHex("AA"), "1,KEY123"));
    // Unlike a wait for the first packet, this loop runs until the timer stops, because the
    // request may need several packets to carry the 32 key bytes.
    for (int i = 0; i < 40 && d.protocol().tasksTimer().isActive(); ++i) {
        tarvex::Clock::advanceMs(d.protocol().tasksTimer().interval());
        d.protocol().Vantri_ProcessTasks();
    }
    ASSERT_FALSE(rec.dltrs.empty());
    QByteArray sent;
    // The payloads are joined before the search, since a piece of the key may lie across the
    // border between two packets.
    for (const dltr& x : rec.dltrs)
        sent += x.get_model().payload;
    EXPECT_TRUE(sent.contains(QByteArray::fromHex("C0C1C2C3C4C5C6"))) << "the station gets the key";
    man->flush_all_batches();
    // Each stored payload is searched on its own, and for just three key bytes, so a packet that
    // holds only part of the key is noticed too.
    for (const auto& b : rec.saved_ultrs)
        for (const ultr& u : b)
            EXPECT_FALSE(u.get_model().payload.contains(QByteArray::fromHex("C2C3C4"))) << "stored copies never hold it";
    // Published and saved statuses both show the request's own byte AA, so the key does not leak
    // through the status path either.
    for (const auto& s : rec.statuses)
        EXPECT_EQ(s.first.payload, QByteArray::fromHex("AA"));
    for (const auto& b : rec.saved_dl_statuses)
        for (const auto& s : b)
            EXPECT_EQ(s.first.payload, QByteArray::fromHex("AA"));
}

TEST_F(Downlinks, KeyRequestWithoutStorageAnswerIsAskedAgainThenRefused)
{
    man->queue_dlapp_authorised(request(2, QByteArray::fromHex("01"), "1,KEY900"));
    ASSERT_EQ(rec.questions.size(), 1u);
    // The wait must exceed 60 s: at 60000 ms nothing happens, and one millisecond later storage is
    // asked a second time. After another 60001 ms the request is given up with status 5, so there
    // are two questions at most.
    tarvex::Clock::advanceMs(60000);
    man->check_if_need_to_save_smth();
    EXPECT_EQ(rec.questions.size(), 1u) << "60 s is not more than 60 s";
    tarvex::Clock::advanceMs(1);
    man->check_if_need_to_save_smth();
    ASSERT_EQ(rec.questions.size(), 2u);
    EXPECT_EQ(rec.questions[1].second.modem_id, 2u);
    tarvex::Clock::advanceMs(60001);
    man->check_if_need_to_save_smth();
    ASSERT_EQ(rec.statuses.size(), 1u);
    EXPECT_EQ(int(rec.statuses[0].first.status), 5);
    // A late answer finds nothing waiting: the request is not queued after its refusal.
    vantri_dev_model stored = device(900);
    stored.no_key = false;
    // The answer is complete and names a device that has a key. It is ignored only because the
    // request was already refused; otherwise a client would see a refused downlink being sent.
    man->db_all_device_params_updated(stored, false, rec.questions[1].second);
    EXPECT_EQ(rec.statuses.size(), 1u);
    EXPECT_TRUE(dev(2).dlQueue().isEmpty());
}

// The id of a client's new downlink is held by the engine from its request's claim until
// storage has committed the downlink's first status; a KEY request waiting for its key
// device holds its id too. A claim is given back only by its own token.
TEST_F(Downlinks, DownlinkIdsAreHeldFromTheClaimUntilStorageHasTheirStatus)
{
    // Keeps the batch numbers announced by each flush. The test later returns them through
    // downlinks_stored, in the place of storage, and so decides when a batch counts as committed.
    std::vector<quint64> confirms;
    QObject::connect(man.get(), &VantriMan::db_confirm_downlinks_stored,
                     [&confirms](quint64 batch) { confirms.push_back(batch); });
    // Whether a new claim is refused (a claim that succeeds is given back at once).
    auto held = [this](const QString& id) {
        // A claim returns a token, and 0 means the id is taken. The probe gives a successful claim
        // straight back, so asking leaves the state as it was.
        const quint64 t = man->claimDownlinkId(id);
        if (t)
            man->releaseDownlinkId(id, t);
        return t == 0;
    };

    // A claim, a second claimant, and a wrong token.
    const quint64 token = man->claimDownlinkId("a");
    ASSERT_NE(token, 0u);
    EXPECT_EQ(man->claimDownlinkId("a"), 0u) << "one claim per id";
    // A token that is off by one must change nothing. Otherwise one request could free an id that
    // another still holds.
    man->releaseDownlinkId("a", token + 1);
    EXPECT_TRUE(held("a")) << "only its own token gives a claim back";

    // The request ends without a status (unknown station): the id is free again.
    dlapp_model dropped = request(1);
    dropped.tag_id = "a";
    dropped.station_id = 55;
    man->queue_dlapp(dropped);
    // The claim is given back only after the request has been passed on. In the reverse order
    // there would be a moment in which a second client could claim the same id.
    man->releaseDownlinkId("a", token);
    const quint64 again = man->claimDownlinkId("a");
    EXPECT_NE(again, 0u) << "nothing stored, nothing queued: free";
    man->releaseDownlinkId("a", again);

    // The request is queued: its status is on the way to storage, so the id stays held
    // after the claim is given back, until storage confirms the batch.
    const quint64 b = man->claimDownlinkId("b");
    dlapp_model queued = request(2);
    queued.tag_id = "b";
    man->queue_dlapp(queued);
    man->releaseDownlinkId("b", b);
    EXPECT_TRUE(held("b")) << "status in the open batch";
    // A flush only hands the statuses over to storage. The id must stay held across this step,
    // because storage's own check cannot find the downlink before the commit.
    man->flush_all_batches();
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_TRUE(held("b")) << "status flushed, not yet committed";
    man->downlinks_stored(confirms.back());
    EXPECT_FALSE(held("b")) << "storage holds it now: storage's check refuses it from here";

    // A KEY request waiting for its key device keeps its id.
    const quint64 k = man->claimDownlinkId("k");
    dlapp_model key_request = request(2, QByteArray::fromHex("01"), "1,KEY777");
    key_request.tag_id = "k";
    man->queue_dlapp_authorised(key_request);
    man->releaseDownlinkId("k", k);
    // No status exists yet, so it is the waiting request alone that holds the id. After the key
    // device arrives, the status on its way to storage takes over, without a gap between the two.
    EXPECT_TRUE(held("k")) << "waits for the key device";
    vantri_dev_model stored = device(777);
    stored.no_key = false;
    stored.key.fill(0x77);
    man->db_all_device_params_updated(stored, false, rec.questions.back().second);
    EXPECT_TRUE(held("k")) << "queued now: its status goes to storage";
    man->flush_all_batches();
    man->downlinks_stored(confirms.back());
    EXPECT_FALSE(held("k"));
    // Both counts must return to zero, otherwise ids would pile up in the engine and later
    // requests with them would be refused.
    EXPECT_EQ(man->heldDownlinkIds().claimed(), 0);
    EXPECT_EQ(man->heldDownlinkIds().waitingForStorage(), 0);
}

// A client's downlink whose command answers the verdict: what the engine would drop or refuse is
// told to the command, and nothing of it is reported, queued or stored (its id stays free); what
// it takes is queued at once, a KEY placeholder filled from the key device the command read when
// the engine holds none ready.
TEST_F(Downlinks, ARequestItsCommandAnswersIsQueuedOrRefusedWithoutATrace)
{
    using outcome = downlink_verdict::outcome;
    vantri_dev_model storedKey = device(777);
    storedKey.no_key = false;
    storedKey.key.fill(0x77);
    vantri_dev_model storedKeyless = device(778);
    struct Row {
        const char* name;
        dlapp_model request;
        const vantri_dev_model* key_source;
        outcome expected;
        // Names what the verdict is about: the missing device 99, the missing station 55 or, for a
        // refusal, the device 2 the request was meant for. It is 0 when the request was queued.
        quint32 id;
    } rows[] = {
        {"unknown device", request(99), nullptr, outcome::no_device, 99},
        {"unknown station", request(2, QByteArray(2, '\1'), QString(), 55), nullptr, outcome::no_station, 55},
        {"KEY of a device without a key", request(2, QByteArray::fromHex("01"), "0,KEY124"), nullptr, outcome::refused, 2},
        {"KEY read from storage without a key", request(2, QByteArray::fromHex("01"), "0,KEY778"), &storedKeyless,
         outcome::refused, 2},
        {"KEY read from storage", request(2, QByteArray::fromHex("01"), "0,KEY777"), &storedKey, outcome::queued, 0},
        {"plain", request(2), nullptr, outcome::queued, 0},
    };
    for (const Row& r : rows) {
        SetUp();
        rec = Recorder();
        downlink_request asked;
        asked.record = r.request;
        // Authorisation is granted in each row, so a refusal here can only come from the device,
        // the station or the key.
        asked.key_authorised = true;
        // The key device is passed only where a row has one. For 124 the engine already holds the
        // device and finds that it has no key.
        if (r.key_source)
            asked.key_device = *r.key_source;
        const downlink_verdict v = man->queue_answered(asked);
        EXPECT_EQ(int(v.result), int(r.expected)) << r.name;
        EXPECT_EQ(v.id, r.id) << r.name;
        if (r.expected != outcome::queued) {
            EXPECT_TRUE(rec.statuses.empty()) << r.name;
            EXPECT_TRUE(dev(2).dlQueue().isEmpty()) << r.name;
            // The id must be free after a refusal, so that the client can send the corrected
            // request again under the same id.
            EXPECT_FALSE(man->heldDownlinkIds().held(r.request.tag_id)) << r.name;
            continue;
        }
        // Through queue_dlapp_authorised an unknown key device leads to a question to storage.
        // Here the command has already read it, so the request is queued within the same call.
        EXPECT_TRUE(rec.questions.empty()) << r.name << ": nothing waits for storage";
        ASSERT_EQ(statusesOf(2), QList<int>{1}) << r.name;
        ASSERT_EQ(dev(2).dlQueue().size(), 1) << r.name;
    }

    // The queue full: the eleventh is refused, and the ten stay as they were.
    SetUp();
    rec = Recorder();
    for (int i = 0; i < VantriDev::kMaxQueuedDownlinks; ++i)
        man->queue_dlapp(request(2));
    downlink_request eleventh;
    // The request names station 8 and would be valid in itself, so the full queue is the only
    // reason to turn it away.
    eleventh.record = request(2, QByteArray(3, '\3'), QString(), 8);
    const downlink_verdict full = man->queue_answered(eleventh);
    EXPECT_EQ(int(full.result), int(outcome::queue_full));
    EXPECT_EQ(full.id, 2u);
    // Through queue_dlapp an eleventh request leaves a status 1 and a status 5 behind. On this
    // path the list must hold only the statuses of the requests that were queued, as the caller
    // learns of the refusal from the verdict.
    EXPECT_EQ(statusesOf(2), QVector<int>(VantriDev::kMaxQueuedDownlinks, 1).toList());
    EXPECT_EQ(dev(2).dlQueue().size(), VantriDev::kMaxQueuedDownlinks);
}
