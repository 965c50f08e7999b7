#pragma once
// Shared pieces of the protocol-engine tests: a fixed clock, a fake device, uplink builders
// and a readable protocol log (the engine's trace is written to a temporary file).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <memory>

#include "clock.h"
#include "fake_device.h"
#include "vantri_prot.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace prottest {

constexpr qint64 kNow = 1700000000000;  // ms since the epoch; every test starts here

constexpr quint8 S = 0x80;  // header SYS
constexpr quint8 A = 0x40;  // header ACK
constexpr quint8 M = 0x20;  // header MULTI

// "01 02 0A" -> bytes.
QByteArray bytes(const char* hex);
QString hexOf(const QByteArray& b);

// An uplink from the device with this header and payload, heard by station 7 at `detectedMs`.
ultr uplink(quint8 header, const QByteArray& payload, qint64 detectedMs = kNow);

// The radio-protocol log written so far; reset before every test.
QString protocolLog();
void resetProtocolLog();

class ProtTest : public ::testing::Test {
protected:
    tarvex::FixedClockScope clock{kNow};
    FakeDevice dev;
    std::unique_ptr<VantriProt> prot;

    void SetUp() override;

    // Parses one uplink; returns the comment the parser gave it.
    QString receive(quint8 header, const QByteArray& payload, qint64 detectedMs = kNow);
    QString receive(quint8 header, const char* hex) { return receive(header, bytes(hex)); }

    // TX packets currently in the window, oldest first.
    std::vector<vantri_packet_ptr> txPackets() const;
    vantri_packet_ptr rxSlot(int i) const { return prot->rx_window()[i & 0x1F]; }

    // Runs the task timer until it stops re-arming itself or `maxRuns` runs, advancing the
    // clock by each interval it was armed with; returns the runs made.
    int drainTasks(int maxRuns = 20);
    // Runs the task timer once if it is armed, advancing the clock by its interval.
    bool runTasksOnce();
};

} // namespace prottest
