#pragma once
// The device commands against the real storage plugin on a temporary SQLite file and a real
// radio engine built from what was stored. Handlers run on a pool thread while the test's
// thread runs the engine's event loop, as in the server.
#include <QJsonDocument>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <functional>
#include <list>
#include <memory>

#include <gtest/gtest.h>

#include "bs_model.h"
#include "clock.h"
#include "command.h"
#include "dbman.h"
#include "idatabase.h"
#include "shard.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"
#include "vantri_man.h"

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace devicecmd {

constexpr qint64 kNow = 1700000000000;  // ms since the epoch

// Keys of the stored clients.
inline const QString kAdmin = QStringLiteral("adm-key");
inline const QString kUserA = QStringLiteral("user-a");  // sees devices 10 and 11
inline const QString kUserB = QStringLiteral("user-b");  // sees device 12

// A plain stored device: revision 5, valid bands, no position.
vantri_dev_model device(quint32 id);
bs_model station(quint32 id, double latitude, double longitude);
vantri_dev_model::bs_state heardBy(quint32 bs, float rssi, double f_offset = 0.0, float snr = 10.0f);

// A command whose data is the given JSON text (an object).
model::command command(const char* msg_type, const QString& json);

class DeviceCommandTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Settings file, storage, stored clients (kAdmin; kUserA with 10 and 11; kUserB with 12)
    // and the devices and stations given; then the engine built from storage.
    void start(const std::list<vantri_dev_model>& devices, const std::list<bs_model>& stations = {},
               int instances = 1, int instance = 0, bool delete_granted = true);
    // Stores devices in bulk (after start, before the engine is used).
    void storeDevices(const std::list<vantri_dev_model>& devices);
    void storeUplink(const ultr_model& message);

    // Runs f on a thread of its own while this thread serves the engine; the reply as
    // compact JSON, or "error: " and the exception's text.
    QString run(const std::function<QJsonDocument()>& f);
    // Lets the engine run what was posted to it.
    void settle();
    // Lets the engine run what was posted to it and hands its batches to storage.
    void settleAndSave();

    QString path(const QString& name) const { return dir.filePath(name); }
    QStringList newLogLines();
    VantriDev* engineDevice(quint32 id) { return engine->findDevice(id).get(); }

    tarvex::FixedClockScope clock{kNow};
    QTemporaryDir dir;
    std::shared_ptr<IDatabase> storage;  // administrator-side view for fixtures and checks
    std::shared_ptr<VantriMan> engine;
    Shard shard;                            // the instance start() was asked for
    std::unique_ptr<DBMan> storageManager;  // on the test's thread, wired as in the server
    std::vector<dev_list_t> deletedInStorage;  // what the engine handed to storage
    int logOffset = 0;
};

} // namespace devicecmd
