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
#include "meta_types.h"
#include "stored_fleet.h"
#include "vantri_man.h"
#include "vantri_man_door.h"

namespace {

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
    benchfleet::storeDevices(*db, benchfleet::deviceCount());
    db->CreateClientRepository()->AddOrUpdateClientInfo(QStringLiteral("bench-admin"), client_model::admin, {}, {});
    auto engine = benchfleet::engineOverStorage(*db, *env);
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
    tarvex::http::HttpApi api(services, env->get_http_api_settings(), CommandTable::standard());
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
