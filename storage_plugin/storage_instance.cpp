#include "storage_instance.h"

#include <mutex>
#include <set>
#include <string>

#include "database.h"
#include "opened_files.h"
#include "page_cache_memory.h"
#include "sqlite_database_direct.h"
#include "sqlite_settings.h"

namespace {

// The database files this process has opened, by the name the settings give.
std::mutex opened_lock;
std::set<std::string> opened_files;

// A plain file name: URIs and the engine's memory names are left to what they say.
bool isPlainFile(const std::string& name)
{
    return !name.empty() && name.rfind("file:", 0) != 0 && name != ":memory:";
}

bool openedBefore(const std::string& name)
{
    std::lock_guard<std::mutex> hold(opened_lock);
    return opened_files.count(name) > 0;
}

void rememberOpened(const std::string& name)
{
    if (!isPlainFile(name))
        return;
    std::lock_guard<std::mutex> hold(opened_lock);
    opened_files.insert(name);
}

// Bytes of a statement journal kept in memory before it goes to a temporary file.
constexpr int statement_journal_memory = 4 * 1024 * 1024;

} // namespace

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
    // A statement that writes several rows keeps an undo copy of each page it changes until
    // it ends (the engine's statement journal; never read after a crash). A batch's message
    // inserts copy some hundred KiB each: in memory up to this size, not through a file.
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, statement_journal_memory);

    const std::string name = config.database_file.toUtf8().toStdString();
    auto storage = std::make_shared<SqliteDatabaseDirect>(config, openFiles(config, !openedBefore(name)));
    rememberOpened(name);
    return storage;
}
