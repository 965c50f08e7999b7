// The repository makers of the storage object: each binds a new repository to the shared
// connection, the caller's client scope and, for the message tables, the message schema.
// They never touch the database.
#include "sqlite_database_direct.h"

#include "db_backuper.h"
#include "exceptions.h"
#include "sqlitedlapprepository_direct.h"
#include "sqliteultrrepository_direct.h"

#include "ibs_repository.h"
#include "iclient_repository.h"
#include "idev_repository.h"
#include "istat_repository.h"
#include "istation_history_repository.h"
#include "istation_stats_repository.h"

std::shared_ptr<IUltrRepository> SqliteDatabaseDirect::CreateUltrRepository(const QList<client_model>& scope)
{
    return std::make_shared<SqliteUltrRepositoryDirect>(db, scope, messages_schema);
}

std::shared_ptr<IDlappRepository> SqliteDatabaseDirect::CreateDlappRepository(const QList<client_model>& scope)
{
    return std::make_shared<SqliteDlappRepositoryDirect>(db, scope, messages_schema);
}

std::shared_ptr<IDBBackuper> SqliteDatabaseDirect::GetBackuper()
{
    return std::make_shared<SqliteDbBackuper>(db, settings.backup_file);
}

// Devices, stations, clients, station history, station statistics and message statistics
// get their own repository files; until then their makers hand out repositories whose
// every operation fails with a clear storage error instead of a null pointer.
namespace {

[[noreturn]] void not_built(const char* operation)
{
    throw db_general_error(QString::fromLatin1(operation), QStringLiteral("not available in this storage plugin"));
}

class UnbuiltBSRepository : public IBSRepository {
public:
    bs_model GetStation(int) override { not_built("GetStation"); }
    std::list<bs_model> GetAllStations() override { not_built("GetAllStations"); }
    std::vector<bs_model> GetStations(const std::vector<int>&, OnlineStatusType, int, int, int*) override
    {
        not_built("GetStations");
    }
    void UpdateStation(const bs_model&) override { not_built("UpdateStation"); }
    void CreateStation(const bs_model&) override { not_built("CreateStation"); }
    bool IsStationExists(int) override { not_built("IsStationExists"); }
    bool IsBSAccesable(int) override { not_built("IsBSAccesable"); }
    void DeleteStation(int) override { not_built("DeleteStation"); }
};

class UnbuiltStationHistoryRepository : public IStationHistoryRepository {
public:
    void AddHistory(const bs_model&) override { not_built("AddHistory"); }
    void DeleteHistory(double) override { not_built("DeleteHistory"); }
    std::vector<bs_history> GetHistory(const std::vector<int>&, const QDateTime&, const QDateTime&, int) override
    {
        not_built("GetHistory");
    }
};

class UnbuiltStationStatsRepository : public IStationStatsRepository {
public:
    void AddStats(const QList<bs_stats>&) override { not_built("AddStats"); }
    void DeleteStats(double) override { not_built("DeleteStats"); }
    std::vector<bs_stats> GetStats(const std::vector<int>&, const QDateTime&, const QDateTime&, int, int) override
    {
        not_built("GetStats");
    }
};

class UnbuiltDevRepository : public IDevRepository {
public:
    bool IsDeviceAccesable(int) override { not_built("IsDeviceAccesable"); }
    vantri_dev_model GetDevice(int) override { not_built("GetDevice"); }
    std::list<vantri_dev_model> GetAllDevices() override { not_built("GetAllDevices"); }
    std::list<vantri_dev_model> GetDevices(const std::vector<int>&, const QString&, const QString&, const QString&,
                                           const QString&, const QString&, unsigned, unsigned, unsigned, int, int,
                                           int*, QList<QString>*, QList<QString>*) override
    {
        not_built("GetDevices");
    }
    void UpdateDevice(const vantri_dev_model&) override { not_built("UpdateDevice"); }
    void CreateDevice(const vantri_dev_model&) override { not_built("CreateDevice"); }
    bool IsDeviceExists(int) override { not_built("IsDeviceExists"); }
    void DeleteDevice(int) override { not_built("DeleteDevice"); }
};

class UnbuiltClientRepository : public IClientRepository {
public:
    bool IsAdminExists() override { not_built("IsAdminExists"); }
    QList<client_model> GetClient(const std::vector<QString>&) override { not_built("GetClient"); }
    QList<QString> ListOfAdminApiKeys() override { not_built("ListOfAdminApiKeys"); }
    void AddOrUpdateClientInfo(const QString&, client_model::Role, const std::list<int>&,
                               const std::list<int>&) override
    {
        not_built("AddOrUpdateClientInfo");
    }
    dev_clients_t GetAllApiKeysAndDevices() override { not_built("GetAllApiKeysAndDevices"); }
    dev_clients_t GetAllApiKeysAndStations() override { not_built("GetAllApiKeysAndStations"); }
};

class UnbuiltStatRepository : public IStatRepository {
public:
    double GetMessagesPerSec(MsgType) override { not_built("GetMessagesPerSec"); }
    int GetMessages(MsgType, MsgPeriod) override { not_built("GetMessages"); }
    int GetCountBsOnline() override { not_built("GetCountBsOnline"); }
    void SetLastMinuteSample() override { not_built("SetLastMinuteSample"); }
    void DeleteMessages(double) override { not_built("DeleteMessages"); }
};

} // namespace

std::shared_ptr<IBSRepository> SqliteDatabaseDirect::CreateBSRepository(const QList<client_model>&)
{
    return std::make_shared<UnbuiltBSRepository>();
}

std::shared_ptr<IStationHistoryRepository>
SqliteDatabaseDirect::CreateStationHistoryRepository(const QList<client_model>&)
{
    return std::make_shared<UnbuiltStationHistoryRepository>();
}

std::shared_ptr<IStationStatsRepository> SqliteDatabaseDirect::CreateStationStatsRepository(const QList<client_model>&)
{
    return std::make_shared<UnbuiltStationStatsRepository>();
}

std::shared_ptr<IDevRepository> SqliteDatabaseDirect::CreateDevRepository(const QList<client_model>&)
{
    return std::make_shared<UnbuiltDevRepository>();
}

std::shared_ptr<IClientRepository> SqliteDatabaseDirect::CreateClientRepository()
{
    return std::make_shared<UnbuiltClientRepository>();
}

std::shared_ptr<IStatRepository> SqliteDatabaseDirect::CreateStatRepository()
{
    return std::make_shared<UnbuiltStatRepository>();
}
