// "prot": the JSON form of a protocol snapshot, and the command against real storage (for
// the caller's keys) and a real engine: administrators only, each request answered with its
// own device, another instance's device refused naming it, a device the engine does not hold
// answered at once, and a snapshot that changes nothing.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include "as_listed.h"
#include "device_command_fixture.h"
#include "exceptions.h"
#include "instance_rule.h"
#include "pooled_connection.h"
#include "promise_errors.h"
#include "prot_api_handler.h"
#include "prot_state_json.h"
#include "vantri_dev.h"
#include "vantri_man_door.h"
#include "vantri_prot.h"

using namespace devicecmd;

namespace {

// Takes the raw header byte, so a test picks iterator and flags together: the low five bits are
// the iterator, 0x80 is S, 0x40 is A and 0x20 is M. 0xE5 therefore reads as iterator 5 with "SAM".
vantri_packet_ptr packet(quint8 header, const QByteArray& payload, vantri_packet_state_t state)
{
    auto p = std::make_shared<vantri_transport_packet_t>();
    p->frame.header = header;
    p->frame.payload = payload;
    p->state = state;
    return p;
}

// The window a device shows when no cell holds a packet. A free cell carries just its index and
// state, without ITER, FLAGS or payload, and the array comparison also fixes the order of the 32
// cells.
QJsonArray idleWindow()
{
    QJsonArray cells;
    for (int i = 0; i < 32; ++i)
        cells.append(QJsonObject{{"index", i}, {"state", "PACKET_FREE"}});
    return cells;
}

// Unlike a free window cell, the free active packet still has its packet fields; the payload is
// eight zero bytes, written as 16 hex digits. It has no index, because it is not shown as a cell.
const QJsonObject kFreeActive{{"ITER", 0}, {"FLAGS", "---"}, {"payload", "0000000000000000"}, {"state", "PACKET_FREE"}};

} // namespace

TEST(ProtStateJson, PacketsWindowsAndCounters)
{
    struct Row {
        const char* name;
        quint8 header;
        QByteArray payload;
        // Held as a plain number and cast below, so a row ties the numeric state to its printed
        // name: 16 must come out as PACKET_WAIT_ACK and 14 as PACKET_CLEARED.
        quint32 state;
        QJsonObject expected;
    };
    const Row rows[] = {
        {"system, acknowledgement and multi-packet flags", 0xE5, QByteArray::fromHex("0102030405060708"), 16,
         {{"ITER", 5}, {"FLAGS", "SAM"}, {"payload", "0102030405060708"}, {"state", "PACKET_WAIT_ACK"}}},
        {"no flags", 0x03, QByteArray::fromHex("ABCDEF"), 2,
         {{"ITER", 3}, {"FLAGS", "---"}, {"payload", "ABCDEF"}, {"state", "PACKET_QUEUED"}}},
        {"acknowledgement only, iterator 31", 0x5F, QByteArray(), 8,
         {{"ITER", 31}, {"FLAGS", "-A-"}, {"payload", ""}, {"state", "PACKET_DELIVERED"}}},
        {"multi-packet only", 0x20, QByteArray(1, '\x0f'), 14,
         {{"ITER", 0}, {"FLAGS", "--M"}, {"payload", "0F"}, {"state", "PACKET_CLEARED"}}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(protPacketJson(*packet(r.header, r.payload, vantri_packet_state_t(r.state))), r.expected) << r.name;

    vantri_prot_state s;
    // Resizing leaves the cells without a packet; they must still be listed, as PACKET_FREE.
    // Packets are then put at TX 4 and at RX 31, the last cell, to check that the index follows
    // the position: RX 31 holds a packet whose iterator is 3.
    s.vantri_RX_pktBuf.resize(32);
    s.vantri_TX_pktBuf.resize(32);
    s.vantri_TX_pktBuf[4] = packet(0xE5, QByteArray(8, '\x11'), PACKET_WAIT_ACK);
    s.vantri_RX_pktBuf[31] = packet(0x03, QByteArray(8, '\0'), PACKET_PROCESSED);
    // The active packet shares the object in TX cell 4, so the same packet is printed twice: with
    // an index inside the window and without one on its own.
    s.vantri_active_pkt = s.vantri_TX_pktBuf[4];
    // The largest unsigned value is expected as -1 further down: the total goes into the JSON as a
    // signed 32-bit number. Clients that read UL_total rely on this form, so widening it would
    // change the reply.
    s.vantri_state.UL_total = 0xFFFFFFFFu;
    s.vantri_state.UL_iter = 5;
    s.vantri_state.DL_total = 70000;
    s.vantri_state.DL_iter = 31;
    // 255 and the rating of 200 below have the top bit of a byte set; they must stay positive,
    // while fault_total and last_rssi must keep their minus sign.
    s.vantri_state.aver_rx_snr = 255;
    s.vantri_state.aver_tx_snr = 7;
    s.vantri_state.success_total = 32767;
    s.vantri_state.fault_total = -2;
    s.vantri_state.last_rssi = -120;
    s.vantri_state.UL_rating = 200;
    s.vantri_state.DL_rating = 1;
    // Set by hand and unrelated to the one waiting packet in the window, which shows that the JSON
    // copies this field and does not count packets itself.
    s.vantri_packets_to_send = 28;

    const QJsonObject got = protStateJson(s);
    // QJsonObject returns its keys sorted, so comparing the whole list also fails when a key is
    // added, not just when one is missing.
    EXPECT_EQ(got.keys(), (QStringList{"vantri_RX_pktBuf", "vantri_TX_pktBuf", "vantri_active_pkt", "vantri_packets_to_send",
                                       "vantri_state"}));
    const QJsonArray tx = got["vantri_TX_pktBuf"].toArray();
    const QJsonArray rx = got["vantri_RX_pktBuf"].toArray();
    ASSERT_EQ(tx.size(), 32);
    ASSERT_EQ(rx.size(), 32);
    EXPECT_EQ(tx[3], QJsonValue(QJsonObject{{"index", 3}, {"state", "PACKET_FREE"}}));
    EXPECT_EQ(tx[4], QJsonValue(QJsonObject{{"index", 4}, {"ITER", 5}, {"FLAGS", "SAM"},
                                            {"payload", "1111111111111111"}, {"state", "PACKET_WAIT_ACK"}}));
    EXPECT_EQ(rx[31], QJsonValue(QJsonObject{{"index", 31}, {"ITER", 3}, {"FLAGS", "---"},
                                             {"payload", "0000000000000000"}, {"state", "PACKET_PROCESSED"}}));
    EXPECT_EQ(got["vantri_active_pkt"].toObject(),
              (QJsonObject{{"ITER", 5}, {"FLAGS", "SAM"}, {"payload", "1111111111111111"}, {"state", "PACKET_WAIT_ACK"}}));
    EXPECT_EQ(got["vantri_state"].toObject(),
              (QJsonObject{{"UL_total", -1}, {"UL_iter", 5}, {"DL_total", 70000}, {"DL_iter", 31},
                           {"aver_rx_snr", 255}, {"aver_tx_snr", 7}, {"success_total", 32767}, {"fault_total", -2},
                           {"last_rssi", -120}, {"UL_rating", 200}, {"DL_rating", 1}}));
    EXPECT_EQ(got["vantri_packets_to_send"], QJsonValue(28));
}

class ProtCommand : public DeviceCommandTest {
protected:
    // Builds a new handler for each request, so requests in flight share the engine but no
    // handler. A refusal made before the command starts is thrown from here, and then there is no
    // promise to wait for.
    tarvex::Promise<QJsonDocument> ask(const QString& data, int wait_ms = ProtApiHandler::kSnapshotWaitMs)
    {
        auto handler =
            std::make_shared<ProtApiHandler>(makeEngineApi(engine), std::make_shared<pooled_connection>(), wait_ms);
        return testcmd::start_as_listed(handler, command("prot", data), shard);
    }

    // Serves the engine and this thread's continuations until the reply is there.
    QString reply(const tarvex::Promise<QJsonDocument>& p)
    {
        // Turns each outcome into one text, so that a test can compare success, refusal and
        // time-out in the same way. The callbacks write to these locals, and the loop below ends
        // as soon as one of them sets done.
        QString out;
        bool done = false;
        p.then([&](const QJsonDocument& d) {
             out = d.isNull() ? QStringLiteral("null") : QString::fromUtf8(d.toJson(QJsonDocument::Compact));
             done = true;
         })
            .fail_any([&](std::exception_ptr e) {
                // Rethrowing is the way to learn the type behind an exception_ptr. The first
                // matching handler wins, so the time-out and the refusal must stand before
                // std::exception to keep texts of their own.
                try {
                    std::rethrow_exception(e);
                } catch (const tarvex::promise_timeout_error&) {
                    out = QStringLiteral("time-out");
                } catch (const not_authorized& n) {
                    out = QStringLiteral("not authorized: ") + QString::fromUtf8(n.what());
                } catch (const std::exception& x) {
                    out = QStringLiteral("error: ") + QString::fromUtf8(x.what());
                }
                done = true;
            });
        // The 15 s guard is shorter than the 20 s wait named in the access test. A request left
        // hanging at that wait ends as "no reply", so it cannot pass for an answer given at once.
        QElapsedTimer guard;
        guard.start();
        while (!done && guard.elapsed() < 15000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done ? out : QStringLiteral("no reply");
    }

    // An error text is not JSON, so a failed request yields an empty object here and the caller's
    // checks fail on missing values. Use reply() to see the error itself.
    QJsonObject state(const QString& data) { return QJsonDocument::fromJson(reply(ask(data)).toUtf8()).object(); }

    // Gives the live protocol object inside the engine, so a test can place packets there before
    // it asks. The id must belong to a device the engine holds, as the result is dereferenced
    // directly.
    VantriProt& protocolOf(quint32 id) { return engineDevice(id)->protocol(); }
};

TEST_F(ProtCommand, IdleDevice)
{
    start({device(10), device(11)});
    const QJsonObject got = state(R"({"api_key":"adm-key","dev_id":10})");
    EXPECT_EQ(got["vantri_RX_pktBuf"].toArray(), idleWindow());
    EXPECT_EQ(got["vantri_TX_pktBuf"].toArray(), idleWindow());
    EXPECT_EQ(got["vantri_active_pkt"].toObject(), kFreeActive);
    EXPECT_EQ(got["vantri_packets_to_send"], QJsonValue(0));
    // Eleven is the number of counters listed by name in the JSON test above; here just their
    // presence is checked, not their values.
    EXPECT_EQ(got["vantri_state"].toObject().size(), 11);
}

TEST_F(ProtCommand, AccessAndDevicesTheEngineDoesNotHold)
{
    start({device(10)});
    // Stored behind the engine's back: the engine has not taken it up.
    storeDevices({device(12)});
    // The rows separate cases that are easily merged: a known key without the right gives "not
    // authorized", an unknown key an "error", and a device missing from storage reads differently
    // from one that is stored but not taken up.
    struct Row {
        const char* name;
        QString data;
        QString expected;
    } rows[] = {
        {"a user key only", R"({"api_key":"user-a","dev_id":10})", "not authorized: "},
        {"an unknown key", R"({"api_key":"nobody","dev_id":10})", "error: no api key(s) in db nobody"},
        {"a device not stored is answered at once", R"({"api_key":"adm-key","dev_id":99})", "error: no dev in db 99"},
        {"a device stored that the engine has not taken up", R"({"api_key":"adm-key","dev_id":12})",
         "error: no protocol state of device 12: the radio engine has not taken it up"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(reply(ask(r.data)), r.expected) << r.name << ": answered long before the 20 s wait";
    // Refused before the command starts.
    EXPECT_THROW(ask(R"({"api_key":"adm-key","dev_id":"ten"})", 300), MessageException) << "dev_id a text of no id";
}

TEST_F(ProtCommand, ConcurrentRequestsEachGetTheirOwnDevice)
{
    start({device(10), device(11)});
    // The allocation picks the cell and the header is overwritten afterwards, so this packet sits
    // in TX cell 0 although its header says iterator 5. On the receive side header 0x03 lands in
    // cell 3.
    auto tx = protocolOf(10).Vantri_AllocateTxPkt(8, 0, 0);
    tx->frame.header = 0xE5;
    tx->state = PACKET_QUEUED;
    protocolOf(11).Vantri_AllocateRxPkt(0x03, 8)->state = PACKET_RECEIVED;

    // Both wait at once; the engine answers them in one go.
    const auto first = ask(R"({"api_key":"adm-key","dev_id":10})");
    // Both requests must be started before reply() runs the event loop; otherwise the first would
    // be finished before the second exists and a mix-up between them could not show.
    const auto second = ask(R"({"api_key":"adm-key","dev_id":11})");
    const QJsonObject ten = QJsonDocument::fromJson(reply(first).toUtf8()).object();
    const QJsonObject eleven = QJsonDocument::fromJson(reply(second).toUtf8()).object();

    EXPECT_EQ(ten["vantri_TX_pktBuf"].toArray()[0].toObject()["FLAGS"], QJsonValue("SAM"));
    EXPECT_EQ(ten["vantri_RX_pktBuf"].toArray(), idleWindow());
    // Nobody sets this count in the test: it follows from the queued packet. Device 11 has just a
    // received packet and must report 0.
    EXPECT_EQ(ten["vantri_packets_to_send"], QJsonValue(1));
    EXPECT_EQ(eleven["vantri_TX_pktBuf"].toArray(), idleWindow());
    EXPECT_EQ(eleven["vantri_RX_pktBuf"].toArray()[3].toObject()["ITER"], QJsonValue(3));
    EXPECT_EQ(eleven["vantri_RX_pktBuf"].toArray()[3].toObject()["FLAGS"], QJsonValue("---"));
    EXPECT_EQ(eleven["vantri_packets_to_send"], QJsonValue(0));
}

TEST_F(ProtCommand, SnapshotLeavesAWaitingPacketWaiting)
{
    start({device(10)});
    // Set aside while waiting for its acknowledgement: not the packet the engine awaits.
    auto waiting = protocolOf(10).Vantri_AllocateTxPkt(8, 0, 0);
    waiting->frame.header = 0x40;
    waiting->state = PACKET_WAIT_ACK;
    // Without this precondition the test could pass on the active packet, which is a different
    // case.
    ASSERT_NE(protocolOf(10).active_packet(), waiting);

    const QJsonObject got = state(R"({"api_key":"adm-key","dev_id":10})");
    EXPECT_EQ(got["vantri_TX_pktBuf"].toArray()[0].toObject()["state"], QJsonValue("PACKET_WAIT_ACK"));
    EXPECT_EQ(got["vantri_packets_to_send"], QJsonValue(1));
    // Checked on the engine's own packet and not on the JSON, since a snapshot that altered the
    // state while reading it might still print the old one.
    EXPECT_EQ(waiting->state, PACKET_WAIT_ACK);
}

TEST_F(ProtCommand, DeviceOfAnotherInstanceIsRefusedAtOnceNamingIt)
{
    // The last two arguments are the number of instances and the index of this one. The device
    // belongs to instance 1, so instance 0 has to refuse it.
    start({device(7)}, {}, 2, 0);
    try {
        // The refusal is thrown by the call itself, before any promise is returned, so the next
        // line is reached just when the device was wrongly accepted.
        ask(R"({"api_key":"adm-key","dev_id":7})", 300);
        ADD_FAILURE() << "not refused";
    } catch (const served_elsewhere& e) {
        EXPECT_STREQ(e.what(), "Device 7 is served by instance 1 of 2: send its commands there");
    }
}

TEST_F(ProtCommand, DeviceOfThisInstanceOfTwo)
{
    // The counterpart of the test above: same device and same number of instances, but this time
    // the engine runs as instance 1 and must answer.
    start({device(7)}, {}, 2, 1);
    const QJsonObject got = state(R"({"api_key":"adm-key","dev_id":7})");
    EXPECT_EQ(got["vantri_TX_pktBuf"].toArray(), idleWindow());
}
