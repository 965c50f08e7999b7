#pragma once
// Stored radio devices (table "radiomodems"): the start-up load, single reads and writes,
// the scoped and paged device query with its count and distinct lists, and the access
// check. Only GetDevices, IsDeviceAccesable and GetReachableDevice apply the client scope.
// One statement per operation on the shared connection; no transaction of its own.
#include <QList>
#include <QString>
#include <memory>

#include "client_model.h"
#include "database.h"
#include "device_row.h"
#include "idev_repository.h"

class SqliteDeviceRepositoryDirect : public IDevRepository {
public:
    SqliteDeviceRepositoryDirect(std::shared_ptr<database> db, const QList<client_model>& clients);

    bool IsDeviceAccesable(int id) override;
    vantri_dev_model GetDevice(int id) override;
    std::optional<vantri_dev_model> GetReachableDevice(int id) override;
    std::list<vantri_dev_model> GetAllDevices() override;
    std::list<vantri_dev_model> GetDevices(const std::vector<int>& ids, const QString& hw_type,
                                           const QString& protocol, const QString& dl_mode, const QString& ul_phy,
                                           const QString& dl_phy, unsigned ul_lasttime_from,
                                           unsigned ul_lasttime_to, unsigned freq_plan, int limit, int offset,
                                           int* total, QList<QString>* hw_types,
                                           QList<QString>* protocols) override;
    void UpdateDevice(const vantri_dev_model& device) override;
    void CreateDevice(const vantri_dev_model& device) override;
    bool IsDeviceExists(int id) override;
    void DeleteDevice(int id) override;

private:
    bool any_row(const QString& statement, int id);
    std::list<vantri_dev_model> select_devices(const QString& statement, const QString& error,
                                               const std::vector<int>& bound_ids);

    std::shared_ptr<database> db;
    QList<client_model> clients;
    // Lent by the connection for the repository's life (after `db`, so it goes back first).
    database::query update_statement;
    // Texts of the update that most devices of a batch share.
    device_row::last_text<QList<vantri_phy_channel_t>> ul_bitrates_text;
    device_row::last_text<QList<vantri_phy_channel_t>> dl_bitrates_text;
    device_row::last_text<QString> hw_type_text;
    device_row::last_text<QString> protocol_text;
};
