#include "storage_instance.h"

#include "database.h"
#include "exceptions.h"
#include "page_cache_memory.h"
#include "sqlite_database_direct.h"
#include "sqlite_settings.h"

std::shared_ptr<IDatabase> open_storage_instance(QSettings& settings)
{
    const SQliteSettings config = parseConfig(settings);
    // Only the process's first use of the engine takes these; the connection also asks for
    // URI names itself. Nothing here reads the engine's memory counters, which would take a
    // process-wide lock at every allocation (Debian's build has no lookaside, so that is
    // every row written). Cache pages come from a range of their own (page_cache_memory.h).
    install_page_cache_memory();
    sqlite3_config(SQLITE_CONFIG_URI, 1);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

    auto db = std::make_shared<database>(config.database_file.toUtf8().toStdString());
    if (db->open() != SQLITE_OK)
        throw db_create_error(db->errmsg().toStdString());
    db->configure();

    auto storage = std::make_shared<SqliteDatabaseDirect>(db, config);
    storage->CreateDatabase();
    return storage;
}
