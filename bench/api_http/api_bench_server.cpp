// The HTTP API as the server runs it, for wrk (bench/api_http/api_run.sh): the HTTP server in
// its own thread, the standard command table over a real engine and storage manager holding
// TARVEX_BENCH_DEVICES devices (default 100,000; each heard by three stations), the pool capped
// at 4, and a static files' directory with one file ("app.js", 16 kB). Prints the port once it
// listens (after the devices are stored and loaded) and serves until it is killed.
//   http_api_bench_server WORKDIR
// The storage plugin is looked for in TARVEX_BINARY_DIR (default: the current directory).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QThread>
#include <QThreadPool>
#include <cstdio>

#include "client_model.h"
#include "command_table.h"
#include "dbman.h"
#include "environment.h"
#include "http_api.h"
#include "http_server.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "meta_types.h"
#include "vantri_man.h"
#include "vantri_man_door.h"

namespace {

const QList<client_model> kAdminScope{client_model{QStringLiteral("bench"), 0, client_model::admin}};

quint32 deviceCount()
{
    const int n = qEnvironmentVariableIntValue("TARVEX_BENCH_DEVICES");
    return n > 0 ? quint32(n) : 100000;
}

vantri_dev_model device(quint32 id)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.vantri_ver = 5;
    d.hw_type = QStringLiteral("meter-%1").arg(id % 7);
    d.protocol = QStringLiteral("water");
    d.ul_base_freq = 868800000;
    d.dl_base_freq = 869100000;
    d.ul_lasttime = QDateTime::fromSecsSinceEpoch(1700000000 + id, Qt::UTC);
    for (int i = 0; i < vantri_dev_model::key_size; ++i)
        d.key[size_t(i)] = quint8(id + i);
    for (quint32 bs : {11u, 12u, 13u}) {
        vantri_dev_model::bs_state s;
        s.bs_id = bs;
        s.rating = 100;
        s.aver_rssi = -101.5f;
        s.last_hb_ts = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        d.bs_data.insert(bs, s);
    }
    return d;
}

void storeDevices(IDatabase& db, quint32 count)
{
    auto devices = db.CreateDevRepository(kAdminScope);
    db.BeginTransaction();
    for (quint32 id = 1; id <= count; ++id) {
        const vantri_dev_model d = device(id);
        devices->CreateDevice(d);
        devices->UpdateDevice(d);
    }
    db.CommitTransaction();
}

environment* initSettings(const QDir& dir)
{
    {
        QSettings s(dir.filePath("tarvex.ini"), QSettings::IniFormat);
        s.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", dir.filePath("main.log"));
        s.setValue("GENERAL_SETTINGS/LOG_LEVEL", qEnvironmentVariable("TARVEX_BENCH_LOG_LEVEL", "INFORM"));
        // Every benchmark connection comes from 127.0.0.1.
        s.setValue("GENERAL_SETTINGS/HTTP_MAX_CONNECTIONS_PER_ADDRESS", 100000);
        s.setValue("DBMAN/PLUGIN_PATH", qEnvironmentVariable("TARVEX_BINARY_DIR", QStringLiteral(".")));
        s.setValue("SQLITE_CONNECTION/DATABASE", dir.filePath("main.db3"));
        s.setValue("SQLITE_CONNECTION/BACKUP_FILE", dir.filePath("backup.db3"));
    }
    return environment::init(dir.filePath("tarvex.ini"), 1, 0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: http_api_bench_server WORKDIR\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    tarvex::register_meta_types();
    environment* env = initSettings(dir);
    auto db = env->create_database();
    storeDevices(*db, deviceCount());
    db->CreateClientRepository()->AddOrUpdateClientInfo(QStringLiteral("bench-admin"), client_model::admin, {}, {});
    auto engine = std::make_shared<VantriMan>(std::list<bs_model>(), db->CreateDevRepository(kAdminScope)->GetAllDevices(),
                                              std::list<dlapp_model>(), dev_clients_t(), dev_clients_t(),
                                              QList<QString>(), Shard{}, false, env->get_dbman_settings());
    QThread storageThread;
    auto storage = std::make_shared<DBMan>(env->create_database(), *env);
    storage->moveToThread(&storageThread);
    storageThread.start();

    dir.mkpath("ui");
    QFile file(dir.filePath("ui/app.js"));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(QByteArray(16 * 1024, 'x'));
    file.close();

    command_services services;
    services.door = makeEngineApi(engine);
    services.storage = storage;
    tarvex::http::HttpApi api(services, env->get_http_api_settings(), nullptr, CommandTable::standard());
    api.setUiDirectory(dir.filePath("ui"));
    QThread httpThread;
    auto* server = new tarvex::http::HttpServer(env->get_http_server_settings());
    if (!server->listen(QHostAddress::LocalHost, 0, api.requestHandler())) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(server->errorString()));
        return 1;
    }
    std::printf("%u\n", server->serverPort());
    std::fflush(stdout);
    server->moveToThread(&httpThread);
    httpThread.start();
    QThreadPool::globalInstance()->setMaxThreadCount(4);
    return app.exec(); // killed by the script
}
