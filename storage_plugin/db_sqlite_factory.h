#pragma once
// The plugin's root object: the storage factory the program loads, version-checks and
// asks for storage instances. It keeps no state between calls.
#include <QObject>

#include "idatabase_factory.h"

class DBFactory : public QObject, public IDatabaseFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TARVEX_IDATABASE_FACTORY_IID)
    Q_INTERFACES(IDatabaseFactory)

public:
    DBFactory() = default;
    ~DBFactory() override;

    std::shared_ptr<IDatabase> CreateDatabaseInst(QSettings& settings) override;
    QString GetVersion() const override;
};
