/*
 * Forwards both factory calls straight to free functions of the storage instance code.
 */
#include "db_sqlite_factory.h"

#include "storage_instance.h"

DBFactory::~DBFactory() = default;

std::shared_ptr<IDatabase> DBFactory::CreateDatabaseInst(QSettings& settings)
{
    return open_storage_instance(settings);
}

QString DBFactory::GetVersion() const
{
    return storage_plugin_version();
}
