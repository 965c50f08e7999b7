#pragma once
// What the command groups' fixtures over real storage share: the settings file and the real
// storage plugin on a temporary SQLite file, a real radio engine built from what was stored with
// the storage manager taking its save batches as in the server, handlers run on a thread of
// their own while the test's thread runs the engine's event loop, and the main log read as it
// grows. Each group's fixture stores its own records and wires what its commands hand storage.
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "bs_model.h"
#include "clock.h"
#include "command.h"
#include "dbman.h"
#include "environment.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "meta_types.h"
#include "pooled_connection.h"
#include "shard.h"
#include "test_env.h"
#include "vantri_dev_model.h"
#include "vantri_man.h"

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace testcmd {

inline const QList<client_model> kAdminScope{client_model{QStringLiteral("fixture"), 0, client_model::admin}};

// A plain stored device: revision 5, valid bands, no key, no position.
inline vantri_dev_model device(quint32 id)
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

// A command whose data is the given JSON text (an object).
inline model::command command(const char* msg_type, const QString& json)
{
    model::command c;
    c.msg_type = QString::fromLatin1(msg_type);
    c.data = QJsonDocument::fromJson(json.toUtf8());
    EXPECT_TRUE(c.data.isObject()) << json.toStdString();
    return c;
}

class StoredCommandTest : public ::testing::Test {
protected:
    explicit StoredCommandTest(qint64 nowMs) : clock{nowMs} {}

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        tarvex::register_meta_types();
    }
    void TearDown() override
    {
        engine.reset();
        storageManager.reset();
        storage.reset();
        pooled_connection::reset_pool();
    }

    // The settings file (debug log, the plugin from the build, the database in dir) for
    // `instance` of `instances`, and `storage` over it, empty.
    void openStorage(int instances, int instance, bool deleteGranted)
    {
        {
            QSettings s(path("tarvex.ini"), QSettings::IniFormat);
            s.clear();
            s.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", path("main.log"));
            s.setValue("GENERAL_SETTINGS/LOG_LEVEL", "DEBUG");
            s.setValue("DBMAN/PLUGIN_PATH", testenv::binaryDir());
            s.setValue("DBMAN/DEVICES_DEL_GRANTED", deleteGranted);
            s.setValue("SQLITE_CONNECTION/DATABASE", path("main.db3"));
            s.setValue("SQLITE_CONNECTION/BACKUP_FILE", path("backup.db3"));
        }
        env = environment::init(path("tarvex.ini"), instances, instance);
        pooled_connection::reset_pool();
        storage = env->create_database();
        ASSERT_TRUE(storage);
        shard = Shard{instances, instance};
    }

    // The engine built as the server builds it, from the stored devices and clients and the
    // given stations, and the storage manager, on this thread, taking its save batches.
    void startEngine(const std::list<bs_model>& stations)
    {
        auto clients = storage->CreateClientRepository();
        engine = std::make_shared<VantriMan>(stations, storage->CreateDevRepository(kAdminScope)->GetAllDevices(),
                                             std::list<dlapp_model>{}, clients->GetAllApiKeysAndDevices(),
                                             clients->GetAllApiKeysAndStations(), clients->ListOfAdminApiKeys(), shard,
                                             false, env->get_dbman_settings());
        storageManager = std::make_unique<DBMan>(env->create_database(), *env);
        QObject::connect(engine.get(), &VantriMan::db_save_set, storageManager.get(), &DBMan::saveSet);
    }

    // Runs f on a thread of its own while this thread serves the engine; the reply as
    // compact JSON, or "error: " and the exception's text.
    QString run(const std::function<QJsonDocument()>& f)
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

    // Lets the engine and the storage manager run what was posted to them.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    // The main log's lines written since the last call.
    QStringList newLogLines()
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

    QString path(const QString& name) const { return dir.filePath(name); }

    tarvex::FixedClockScope clock;
    QTemporaryDir dir;
    environment* env = nullptr;          // the settings openStorage() installed
    std::shared_ptr<IDatabase> storage;  // administrator-side view for fixtures and checks
    std::shared_ptr<VantriMan> engine;
    Shard shard;                            // the instance openStorage() was asked for
    std::unique_ptr<DBMan> storageManager;  // on the test's thread, wired as in the server
    int logOffset = 0;
};

} // namespace testcmd
