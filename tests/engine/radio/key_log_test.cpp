// What the logs may carry: another device's key never reaches the protocol log, whose trace
// is on in the server, and a payload from outside is quoted only in part.
// (These tests install a settings object, so they run after the tests that expect none.)
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "environment.h"
#include "radio_support.h"

using namespace radiotest;

TEST(KeyLog, KeyBytesAreWithheldFromTheProtocolTrace)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath("tarvex.ini");
    {
        QSettings s(ini, QSettings::IniFormat);
        s.beginGroup("GENERAL_SETTINGS");
        s.setValue("LOG_FILE_PATH", dir.filePath("main.log"));
        s.setValue("VANTRI_LOG_FILE_PATH", dir.filePath("vantri.log"));
        s.endGroup();
    }
    environment::init(ini, 1, 0);
    tarvex::FixedClockScope clock(kNow);

    EngineConfig c;
    c.stations = {station(7)};
    vantri_dev_model target = device(1);
    target.prot_model.dl_mode = vantri_mode_t::CRX;
    target.prot_model.dl_phy = DL_DBPSK_50_PROT_E;
    target.prot_model.dl_bitrates = {DL_DBPSK_50_PROT_E};
    vantri_dev_model keyed = device(123);
    keyed.no_key = false;
    keyed.key.fill(0xE7);
    c.devices = {target, keyed};
    auto man = makeEngine(c);
    Recorder rec;
    rec.attach(*man);
    VantriDev& d = *man->findDevice(1);
    auto& st = d.mutable_model().bs_data[7];
    st.bs_id = 7;
    st.rating = 100;
    st.last_hb_ts = now();
    dlapp_model dl;
    dl.modem_id = 1;
    dl.payload = QByteArray::fromHex("AA");
    dl.placeholder = downlink_placeholder::fromText("1,KEY123");
    dl.status = dlapp_model::dl_queued;
    man->queue_dlapp_authorised(dl);
    for (int i = 0; i < 40 && d.protocol().tasksTimer().isActive(); ++i) {
        tarvex::Clock::advanceMs(d.protocol().tasksTimer().interval());
        d.protocol().Vantri_ProcessTasks();
    }
    ASSERT_FALSE(rec.dltrs.empty());
    QFile f(dir.filePath("vantri.log"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray log = f.readAll();
    EXPECT_TRUE(log.contains("<key withheld>"));
    EXPECT_FALSE(log.contains("E7E7E7E7")) << log.toStdString();
    QFile m(dir.filePath("main.log"));
    if (m.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(m.readAll().contains("E7E7E7E7"));
    }
}

// A packet that fails its check is logged with its payload, but a huge payload from outside
// never makes a huge log line.
TEST(CrcLog, MismatchLineQuotesAtMostOneKibibyteOfThePayload)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath("tarvex.ini");
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", dir.filePath("main.log"));
        s.setValue("GENERAL_SETTINGS/LOG_LEVEL", "DEBUG");
    }
    environment::init(ini, 1, 0);
    tarvex::FixedClockScope clock(kNow);

    EngineConfig c;
    c.stations = {station(7)};
    vantri_dev_model keyed = device(0x42);
    keyed.no_key = false;
    keyed.key.fill(0x5A);
    c.devices = {keyed};
    auto man = makeEngine(c);

    struct Row {
        const char* name;
        int size;
        QString payloadText; // as the line shows it
    } rows[] = {
        {"small payload in full", 8, QString(16, 'A')},
        {"exactly 1 KiB in full", 1024, QString(2048, 'A')},
        {"5 MB cut, with the length", 5000000, QString(2048, 'A') + "... (5000000 bytes)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QFile::remove(dir.filePath("main.log"));
        environment::init(ini, 1, 0);
        man->handle_ultr(uplink(0x42, 7, 0x05, QByteArray(r.size, '\xAA')));

        QFile f(dir.filePath("main.log"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QStringList lines;
        for (const QByteArray& l : f.readAll().split('\n'))
            if (l.contains("CRC mismatch"))
                lines << QString::fromLatin1(l.trimmed());
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains(" PLD: " + r.payloadText + " Iter: 5")) << lines[0].left(300).toStdString();
        EXPECT_LT(lines[0].size(), 2300);
    }
}

// A device change a client writes is noted in a Debug line of the main log with what changed; the
// note quotes at most a kibibyte of it, so that no change a client writes can make one huge line.
TEST(ChangesLog, DeviceConfigurationNoteQuotesAtMostOneKibibyte)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath("tarvex.ini");
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", dir.filePath("main.log"));
        s.setValue("GENERAL_SETTINGS/VANTRI_LOG_FILE_PATH", dir.filePath("vantri.log"));
    }
    tarvex::FixedClockScope clock(kNow);

    EngineConfig c;
    c.stations = {station(7)};
    c.devices = {device(0x42)};
    auto man = makeEngine(c);

    const QString notes = QStringLiteral(" ULBitrates:[") + QStringLiteral("21 ").repeated(3000000) + "]";
    struct Row {
        const char* name;
        QString changes;
        QString shown; // what the line shows of them
    } rows[] = {
        {"a short note in full", " HWType:meter DLPhy:DL_PSK_500", " HWType:meter DLPhy:DL_PSK_500"},
        {"nine megabytes cut, with their length", notes,
         notes.left(1024) + QStringLiteral("... (%1 characters)").arg(notes.size())},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QFile::remove(dir.filePath("main.log"));
        environment::init(ini, 1, 0);
        vantri_dev_model changed = man->findDevice(0x42)->model();
        changed.changes = r.changes;
        man->findDevice(0x42)->update_model(changed);

        // One line per device written: a main-log Debug line (the write's own line tells it whole).
        QFile f(dir.filePath("main.log"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QStringList lines;
        for (const QByteArray& l : f.readAll().split('\n'))
            if (l.contains("Device configuration changed"))
                lines << QString::fromUtf8(l.trimmed());
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains("Device configuration changed: " + r.shown)) << lines[0].left(300).toStdString();
        EXPECT_LT(lines[0].size(), 1300);
    }
}
