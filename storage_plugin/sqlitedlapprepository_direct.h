#pragma once
// Application downlinks and their statuses (table "downlinks" of the message schema).
// One statement per operation on the shared connection; no transaction of its own. Only
// GetMessages is scoped by the device links of the client scope.
#include <QList>
#include <QString>
#include <memory>

#include "client_model.h"
#include "idlapp_repository.h"

class database;
struct sqlite3_stmt;

class SqliteDlappRepositoryDirect : public IDlappRepository {
public:
    SqliteDlappRepositoryDirect(std::shared_ptr<database> db, const QList<client_model>& clients,
                                const QString& schema);

    dlapp_model GetMessage(const QString& tag) override;
    std::list<dlapp_model> GetAllQueuedMessages() override;
    std::list<dlapp_model> GetMessages(const QDateTime& from, const QDateTime& to, const std::vector<int>& modems,
                                       const std::vector<int>& stations,
                                       const std::vector<dlapp_model::DLAppStatus>& statuses, int limit) override;
    void AddMessage(const dlapp_model& message) override;
    void UpdateMessage(const dlapp_model& message) override;
    void DeleteMessage(const QString& tag) override;
    void FailUnfinished(int modem_id) override;
    void DeleteMessages(double days) override;

private:
    void write(const QString& statement, const dlapp_model& message);
    // False when no row of this downlink (id, device and posting time) is stored.
    bool updateOwnRow(const dlapp_model& message);
    std::list<dlapp_model> read(sqlite3_stmt* st);

    std::shared_ptr<database> db;
    QList<client_model> clients;
    QString schema;
};
