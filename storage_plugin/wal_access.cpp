#include "wal_access.h"

#include <QFile>

#include <cstring>

#include "stale_wal.h"

namespace wal_access {
namespace {

const char wal_suffix[] = "-wal";

// The database file whose log `name` would be; empty when `name` is no log's.
QString logOwner(const char* name)
{
    const std::size_t length = std::strlen(name);
    const std::size_t suffix = sizeof wal_suffix - 1;
    if (length <= suffix || std::strcmp(name + length - suffix, wal_suffix) != 0)
        return QString();
    return QFile::decodeName(QByteArray(name, int(length - suffix)));
}

} // namespace

int exists(sqlite3_vfs* system, const char* name, int flags, int* out)
{
    const int rc = system->xAccess(system, name, flags, out);
    // The system's layer says a log exists only when it holds bytes.
    if (rc != SQLITE_OK || flags != SQLITE_ACCESS_EXISTS || !*out)
        return rc;
    const QString file = logOwner(name);
    if (file.isEmpty() || staleWalProblem(file, system, StaleWalFound::while_open).isEmpty())
        return rc;
    *out = 0;
    return refused;
}

QString refusalOn(sqlite3* handle)
{
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    for (int i = 0; const char* schema = sqlite3_db_name(handle, i); ++i) {
        const char* file = sqlite3_db_filename(handle, schema);
        if (!file || !*file)
            continue; // in memory
        const QString problem = staleWalProblem(QFile::decodeName(file), system, StaleWalFound::while_open);
        if (!problem.isEmpty())
            return problem;
    }
    return QString();
}

} // namespace wal_access
