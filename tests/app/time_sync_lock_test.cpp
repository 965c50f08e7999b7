// The time-synchronisation lock is a write like any other, in the running server: answered once
// stored, it is what the server starts with after a stop or a crash, on either road; the setting
// TIME_SYNC_LOCKED is where a file that never stored one starts. It used to live in memory alone
// and start from the setting after every restart.
#include "server_with_clients.h"

#include <QFile>

using namespace stationlink;

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

class TimeSyncLock : public ServerWithClients {
protected:
    void start()
    {
        startWith([](SqliteFile& db) { db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0)"); });
    }
    // The setting, in the INI file the next start reads.
    void setSetting(bool locked)
    {
        QFile ini(run.path("tarvex.ini"));
        ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
        QByteArray text = ini.readAll();
        ini.close();
        text.replace("TIME_SYNC_LOCKED=true\n", "").replace("TIME_SYNC_LOCKED=false\n", "");
        text.replace("[GENERAL_SETTINGS]\n",
                     QByteArray("[GENERAL_SETTINGS]\nTIME_SYNC_LOCKED=") + (locked ? "true" : "false") + "\n");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(text);
    }
    // The lock as the server reads it now; with `lock`, the answer to setting it first.
    QString lock(bool overHttp, std::optional<bool> set = std::nullopt)
    {
        QJsonObject data{{"api_key", "adm"}};
        if (set)
            data.insert("lock", *set ? 1 : 0);
        if (overHttp) {
            const auto [status, body] = http("POST", "/api/time_sync_unlock", QJsonDocument(data).toJson());
            return QStringLiteral("%1 %2").arg(status).arg(
                QString::fromUtf8(QJsonDocument::fromJson(body).toJson(QJsonDocument::Compact)));
        }
        const QJsonObject r = call({{"msg_type", "time_sync_unlock"}, {"data", data}});
        return QString::fromUtf8(QJsonDocument(r.value("data").toObject()).toJson(QJsonDocument::Compact));
    }
};

} // namespace

TEST_F(TimeSyncLock, TheLockAnsweredIsWhatTheServerStartsWith)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct Row {
        const char* what;
        bool overHttp;
        bool crash;
        bool setting; // TIME_SYNC_LOCKED at the next start
        bool locked;  // written before the restart
    } rows[] = {
        {"locked over the broker, stopped", false, false, false, true},
        {"unlocked over HTTP, killed", true, true, true, false},
        {"locked over HTTP, killed", true, true, false, true},
        {"unlocked over the broker, stopped", false, false, true, false},
    };
    for (const Row& r : rows) {
        const QString answered = lock(r.overHttp, r.locked);
        const QString expected = QStringLiteral(R"({"lock":%1,"result":true})").arg(r.locked ? "true" : "false");
        EXPECT_EQ(answered, r.overHttp ? "200 " + expected : expected) << r.what;
        ASSERT_NO_FATAL_FAILURE(setSetting(r.setting));
        ASSERT_NO_FATAL_FAILURE(restart(r.crash));
        EXPECT_EQ(lock(false), QStringLiteral(R"({"lock":%1,"result":false})").arg(r.locked ? "true" : "false"))
            << r.what << ": the setting says " << r.setting;
    }
}

TEST_F(TimeSyncLock, AFileThatNeverStoredTheLockStartsFromTheSetting)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(lock(false), R"({"lock":false,"result":false})");
    ASSERT_NO_FATAL_FAILURE(setSetting(true));
    ASSERT_NO_FATAL_FAILURE(restart(false));
    EXPECT_EQ(lock(false), R"({"lock":true,"result":false})");
    EXPECT_EQ(SqliteFile(run.path("tarvex.db3")).scalar("SELECT count(*) FROM server_state"), 0)
        << "a read stores nothing";
}
