#pragma once
// The query and write commands over stored records (messages, stations, clients, station
// history and statistics, downlinks) against the real storage plugin on a temporary SQLite
// file, with a real radio engine and storage manager wired as in the server. Handlers run on
// a thread of their own while the test's thread runs the engine's event loop.
#include <QJsonDocument>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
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
#include "vantri_man.h"

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace recordcmd {

constexpr qint64 kNowSecs = 1700000000;

// Keys of the stored clients.
inline const QString kAdmin = QStringLiteral("adm-key");
inline const QString kUserA = QStringLiteral("user-a");  // devices 10 and 11, stations 1 and 2
inline const QString kUserB = QStringLiteral("user-b");  // device 12, station 3

inline const QList<client_model> kAdminScope{client_model{QStringLiteral("fixture"), 0, client_model::admin}};

// A command whose data is the given JSON text (an object).
model::command command(const char* msg_type, const QString& json);

class RecordCommandTest : public ::testing::Test {
protected:
    struct Setup {
        std::list<bs_model> stations;  // stored before the clients are linked
        bool withClients = true;       // kAdmin, kUserA and kUserB
        int instances = 1;
        int instance = 0;
        bool deleteGranted = true;
    };

    void SetUp() override;
    void TearDown() override;

    // Settings file, storage with devices 10..13, the given stations and the clients; then
    // the engine built from storage and the storage manager wired to it.
    void start(const Setup& setup);

    // Runs f on a thread of its own while this thread serves the engine; the reply as
    // compact JSON, or "error: " and the exception's text.
    QString run(const std::function<QJsonDocument()>& f);
    // Lets the engine and the storage manager run what was posted to them.
    void settle();
    QStringList newLogLines();

    QString path(const QString& name) const { return dir.filePath(name); }

    tarvex::FixedClockScope clock{kNowSecs * 1000};
    QTemporaryDir dir;
    std::shared_ptr<IDatabase> storage;  // administrator-side view for fixtures and checks
    std::shared_ptr<VantriMan> engine;
    Shard shard;                            // the instance the setup asked for
    std::unique_ptr<DBMan> storageManager;  // on the test's thread
    int logOffset = 0;
};

} // namespace recordcmd
