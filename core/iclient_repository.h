#pragma once
// API clients and their device and station links. Never scoped. Every operation throws
// db_general_error_impl when the engine reports an error.
#include <QList>
#include <QString>
#include <list>
#include <vector>

#include "client_model.h"
#include "signal_payloads.h"

class IClientRepository {
public:
    virtual ~IClientRepository() = default;
    virtual bool IsAdminExists() = 0;
    // One entry per stored client whose key is given; throws no_api_key_in_db (the keys
    // joined by ", ") when none matches.
    virtual QList<client_model> GetClient(const std::vector<QString>& api_keys) = 0;
    virtual QList<QString> ListOfAdminApiKeys() = 0;
    // Replaces the client with that key, its role and all its links.
    virtual void AddOrUpdateClientInfo(const QString& apikey, client_model::Role role,
                                       const std::list<int>& devices,
                                       const std::list<int>& stations) = 0;
    virtual dev_clients_t GetAllApiKeysAndDevices() = 0;
    virtual dev_clients_t GetAllApiKeysAndStations() = 0;
};
