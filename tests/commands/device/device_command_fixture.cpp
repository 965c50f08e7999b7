#include "device_command_fixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QSettings>
#include <atomic>
#include <thread>

#include "environment.h"
#include "exceptions.h"
#include "ibs_repository.h"
#include "iclient_repository.h"
#include "idev_repository.h"
#include "iultr_repository.h"
#include "meta_types.h"
#include "pooled_connection.h"
#include "test_env.h"

namespace devicecmd {

namespace {

const QList<client_model> kAdminScope{client_model{QStringLiteral("fixture"), 0, client_model::admin}};

} // namespace

vantri_dev_model device(quint32 id)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.vantri_ver = 5;
    d.hw_type = QStringLiteral("meter");
    d.protocol = QStringLiteral("water");
    d.ul_base_freq = 868800000;
    d.dl_base_freq = 869100000;
    d.no_key = true;
    d.prot_model.dl_mode = vantri_mode_t::NRX;
    return d;
}

bs_model station(quint32 id, double latitude, double longitude)
{
    bs_model s;
    s.bs_id = id;
    s.online_status = 1;
    s.dl_status = 1;
    s.latitude = latitude;
    s.longitude = longitude;
    s.gps_lasttime = QDateTime::fromSecsSinceEpoch(kNow / 1000 - 60);
    return s;
}

vantri_dev_model::bs_state heardBy(quint32 bs, float rssi, double f_offset, float snr)
{
    vantri_dev_model::bs_state s;
    s.bs_id = bs;
    s.aver_rssi = rssi;
    s.aver_snr = snr;
    s.f_offset = f_offset;
    s.last_hb_ts = QDateTime::fromMSecsSinceEpoch(kNow - 60000, Qt::UTC);
    return s;
}

model::command command(const char* msg_type, const QString& json)
{
    model::command c;
    c.msg_type = QString::fromLatin1(msg_type);
    c.data = QJsonDocument::fromJson(json.toUtf8());
    EXPECT_TRUE(c.data.isObject()) << json.toStdString();
    return c;
}

void DeviceCommandTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    tarvex::register_meta_types();
}

void DeviceCommandTest::TearDown()
{
    engine.reset();
    storageManager.reset();
    storage.reset();
    pooled_connection::reset_pool();
}

void DeviceCommandTest::start(const std::list<vantri_dev_model>& devices, const std::list<bs_model>& stations,
                              int instances, int instance, bool delete_granted)
{
    {
        QSettings s(path("tarvex.ini"), QSettings::IniFormat);
        s.clear();
        s.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", path("main.log"));
        s.setValue("GENERAL_SETTINGS/LOG_LEVEL", "DEBUG");
        s.setValue("DBMAN/PLUGIN_PATH", testenv::binaryDir());
        s.setValue("DBMAN/DEVICES_DEL_GRANTED", delete_granted);
        s.setValue("SQLITE_CONNECTION/DATABASE", path("main.db3"));
        s.setValue("SQLITE_CONNECTION/BACKUP_FILE", path("backup.db3"));
    }
    environment* env = environment::init(path("tarvex.ini"), instances, instance);
    pooled_connection::reset_pool();
    storage = env->create_database();
    ASSERT_TRUE(storage);

    storeDevices(devices);
    auto bss = storage->CreateBSRepository(kAdminScope);
    for (const bs_model& s : stations)
        bss->CreateStation(s);
    auto clients = storage->CreateClientRepository();
    clients->AddOrUpdateClientInfo(kAdmin, client_model::admin, {}, {});
    clients->AddOrUpdateClientInfo(kUserA, client_model::user, {10, 11}, {});
    clients->AddOrUpdateClientInfo(kUserB, client_model::user, {12}, {});

    auto all = storage->CreateDevRepository(kAdminScope)->GetAllDevices();
    std::list<bs_model> storedStations(stations.begin(), stations.end());
    shard = Shard{instances, instance};
    engine = std::make_shared<VantriMan>(storedStations, all, std::list<dlapp_model>{},
                                         clients->GetAllApiKeysAndDevices(), clients->GetAllApiKeysAndStations(),
                                         clients->ListOfAdminApiKeys(), shard, false,
                                         env->get_dbman_settings());
    QObject::connect(engine.get(), &VantriMan::db_delete_devices,
                     [this](dev_list_t ids) { deletedInStorage.push_back(ids); });
    storageManager = std::make_unique<DBMan>(env->create_database(), *env);
    QObject::connect(engine.get(), &VantriMan::db_save_set, storageManager.get(), &DBMan::saveSet);
    QObject::connect(engine.get(), &VantriMan::db_delete_devices, storageManager.get(), &DBMan::delete_devices);
    newLogLines();
}

void DeviceCommandTest::storeDevices(const std::list<vantri_dev_model>& devices)
{
    auto repo = storage->CreateDevRepository(kAdminScope);
    storage->BeginTransaction();
    for (const vantri_dev_model& d : devices) {
        repo->CreateDevice(d);
        repo->UpdateDevice(d);  // the row's station data, phys and last uplink
    }
    storage->CommitTransaction();
}

void DeviceCommandTest::storeUplink(const ultr_model& message)
{
    storage->CreateUltrRepository(kAdminScope)->AddMessage(message);
}

QString DeviceCommandTest::run(const std::function<QJsonDocument()>& f)
{
    QString reply;
    std::atomic<bool> finished{false};
    std::thread pool([&] {
        try {
            reply = QString::fromUtf8(f().toJson(QJsonDocument::Compact));
        } catch (const std::exception& e) {
            reply = QStringLiteral("error: ") + QString::fromUtf8(e.what());
        }
        finished = true;
    });
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    pool.join();
    return reply;
}

void DeviceCommandTest::settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

void DeviceCommandTest::settleAndSave()
{
    settle();
    engine->flush_all_batches();
    settle();
}

QStringList DeviceCommandTest::newLogLines()
{
    QFile f(path("main.log"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = f.readAll();
    const QByteArray fresh = all.mid(logOffset);
    logOffset = all.size();
    QStringList lines;
    for (const QByteArray& line : fresh.split('\n'))
        if (!line.trimmed().isEmpty())
            lines << QString::fromUtf8(line.trimmed());
    return lines;
}

} // namespace devicecmd
