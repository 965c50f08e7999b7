#include "record_command_fixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <atomic>
#include <thread>

#include "environment.h"
#include "ibs_repository.h"
#include "iclient_repository.h"
#include "idev_repository.h"
#include "meta_types.h"
#include "pooled_connection.h"
#include "test_env.h"

namespace recordcmd {

namespace {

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
    return d;
}

} // namespace

model::command command(const char* msg_type, const QString& json)
{
    model::command c;
    c.msg_type = QString::fromLatin1(msg_type);
    c.data = QJsonDocument::fromJson(json.toUtf8());
    EXPECT_TRUE(c.data.isObject()) << json.toStdString();
    return c;
}

void RecordCommandTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    tarvex::register_meta_types();
}

void RecordCommandTest::TearDown()
{
    engine.reset();
    storageManager.reset();
    storage.reset();
    pooled_connection::reset_pool();
}

void RecordCommandTest::start(const Setup& setup)
{
    {
        QSettings s(path("tarvex.ini"), QSettings::IniFormat);
        s.clear();
        s.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", path("main.log"));
        s.setValue("GENERAL_SETTINGS/LOG_LEVEL", "DEBUG");
        s.setValue("DBMAN/PLUGIN_PATH", testenv::binaryDir());
        s.setValue("DBMAN/DEVICES_DEL_GRANTED", setup.deleteGranted);
        s.setValue("SQLITE_CONNECTION/DATABASE", path("main.db3"));
        s.setValue("SQLITE_CONNECTION/BACKUP_FILE", path("backup.db3"));
    }
    environment* env = environment::init(path("tarvex.ini"), setup.instances, setup.instance);
    pooled_connection::reset_pool();
    storage = env->create_database();
    ASSERT_TRUE(storage);

    auto devices = storage->CreateDevRepository(kAdminScope);
    for (quint32 id : {10u, 11u, 12u, 13u})
        devices->CreateDevice(device(id));
    auto bss = storage->CreateBSRepository(kAdminScope);
    for (const bs_model& s : setup.stations)
        bss->CreateStation(s);
    auto clients = storage->CreateClientRepository();
    if (setup.withClients) {
        clients->AddOrUpdateClientInfo(kAdmin, client_model::admin, {}, {});
        clients->AddOrUpdateClientInfo(kUserA, client_model::user, {10, 11}, {1, 2});
        clients->AddOrUpdateClientInfo(kUserB, client_model::user, {12}, {3});
    }

    shard = Shard{setup.instances, setup.instance};
    engine = std::make_shared<VantriMan>(setup.stations, devices->GetAllDevices(), std::list<dlapp_model>{},
                                         clients->GetAllApiKeysAndDevices(), clients->GetAllApiKeysAndStations(),
                                         clients->ListOfAdminApiKeys(), shard, false,
                                         env->get_dbman_settings());
    storageManager = std::make_unique<DBMan>(env->create_database(), *env);
    QObject::connect(engine.get(), &VantriMan::db_save_set, storageManager.get(), &DBMan::saveSet);
    QObject::connect(engine.get(), &VantriMan::db_delete_stations, storageManager.get(), &DBMan::delete_stations);
    QObject::connect(engine.get(), &VantriMan::db_add_or_update_client_info, storageManager.get(),
                     &DBMan::addOrUpdateClientInfo);
    newLogLines();
}

QString RecordCommandTest::run(const std::function<QJsonDocument()>& f)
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

void RecordCommandTest::settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

QStringList RecordCommandTest::newLogLines()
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

} // namespace recordcmd
