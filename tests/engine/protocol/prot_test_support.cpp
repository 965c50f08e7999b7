/*
 * Builds the surroundings the protocol-engine tests run in: an ini file that sends the logs to a
 * temporary directory, uplinks made from a raw header byte, and a fixture that drives the engine
 * by hand. SetUp() puts a new engine over a new fake device, receive() feeds it one uplink, and
 * runTasksOnce() replaces the event loop by advancing the fixed clock and calling the task handler
 * itself. The log file is shared by the whole process, so SetUp() also empties it.
 */
#include "prot_test_support.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "environment.h"

namespace prottest {

namespace {

QTemporaryDir& logDir()
{
    // Created on first use and kept until the process ends, when QTemporaryDir removes the
    // directory with the logs in it.
    static QTemporaryDir dir;
    return dir;
}

QString vantriLogPath()
{
    return logDir().filePath(QStringLiteral("vantri.log"));
}

// The engine builds its trace only when the protocol log writes INFORM lines, as it does in
// the server; so the tests run with a real settings object whose logs go to a temporary dir.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const QString ini = logDir().filePath(QStringLiteral("tarvex.ini"));
        {
            // The inner scope destroys the QSettings object, which writes its values to disk,
            // before environment::init() is given the path.
            QSettings s(ini, QSettings::IniFormat);
            s.beginGroup(QStringLiteral("GENERAL_SETTINGS"));
            s.setValue(QStringLiteral("LOG_FILE_PATH"), logDir().filePath(QStringLiteral("main.log")));
            s.setValue(QStringLiteral("VANTRI_LOG_FILE_PATH"), vantriLogPath());
            s.endGroup();
        }
        environment::init(ini, 1, 0);
    }
};

::testing::Environment* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

} // namespace

QByteArray bytes(const char* hex)
{
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}

QString hexOf(const QByteArray& b)
{
    return QString::fromLatin1(b.toHex(' ').toUpper());
}

ultr uplink(quint8 header, const QByteArray& payload, qint64 detectedMs)
{
    ultr u;
    ultr_model& m = u.get_mutable_model();
    // The three top bits are flags and the low five the iterator, 0 to 31. Header 0xC1, for
    // example, sets f_system and f_ack and gives iterator 1.
    m.f_system = header & S;
    m.f_ack = header & A;
    m.f_multi = header & M;
    m.iterator = header & 0x1F;
    m.payload = payload;
    m.modem_id = 0x1A2B3C;
    m.station_id = 7;
    m.phy = UL_DBPSK_50_PROT_D;
    m.time_detected = QDateTime::fromMSecsSinceEpoch(detectedMs, Qt::UTC);
    // Both times are equal, as if the uplink was saved without delay; a test that needs a lag
    // overwrites time_saved.
    m.time_saved = QDateTime::fromMSecsSinceEpoch(detectedMs, Qt::UTC);
    return u;
}

QString protocolLog()
{
    QFile f(vantriLogPath());
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

void resetProtocolLog()
{
    QFile f(vantriLogPath());
    if (f.exists())
        f.resize(0);
}

void ProtTest::SetUp()
{
    // Table tests call SetUp() again per row: start every row from a fresh device and clock.
    prot.reset();
    // The old engine holds the address of dev, so it is destroyed before dev is overwritten in
    // place. The address stays the same for the new engine.
    dev = FakeDevice();
    tarvex::Clock::setFixedMs(kNow);
    resetProtocolLog();
    prot = std::make_unique<VantriProt>(&dev);
    dev.prot = prot.get();
    prot->mutable_model()->dl_mode = vantri_mode_t::DRX;
}

QString ProtTest::receive(quint8 header, const QByteArray& payload, qint64 detectedMs)
{
    ultr u = uplink(header, payload, detectedMs);
    prot->Vantri_ParseReceivedPacket(u);
    // The parser writes its comment into the uplink it is given, so the text is read back from the
    // same object.
    return u.get_model().comment;
}

std::vector<vantri_packet_ptr> ProtTest::txPackets() const
{
    std::vector<vantri_packet_ptr> out;
    for (int i = 0; i < 32; ++i) {
        // The window is a ring of 32 slots read from its head: with the head at 30 the order is
        // 30, 31, 0, 1 and so on. Empty slots are skipped.
        const auto& p = prot->tx_window()[(prot->txHead() + i) & 0x1F];
        if (p)
            out.push_back(p);
    }
    return out;
}

bool ProtTest::runTasksOnce()
{
    if (!prot->tasksTimer().isActive())
        return false;
    // The interval is read before the run, because the run may arm the timer again with another
    // one.
    tarvex::Clock::advanceMs(prot->tasksTimer().interval());
    prot->Vantri_ProcessTasks();
    return true;
}

int ProtTest::drainTasks(int maxRuns)
{
    int runs = 0;
    // The limit is tested first, so a timer that keeps re-arming itself ends the loop without an
    // extra run.
    while (runs < maxRuns && runTasksOnce())
        ++runs;
    return runs;
}

} // namespace prottest
