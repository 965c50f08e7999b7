#include "directory_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace directory_sync {
namespace {

int syncByPath(const char* path)
{
    const std::string file(path);
    const std::size_t slash = file.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    int fd = -1;
    do
        fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return SQLITE_IOERR_DIR_FSYNC;
    int rc = -1;
    do
        rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    ::close(fd);
    return rc == 0 ? SQLITE_OK : SQLITE_IOERR_DIR_FSYNC;
}

} // namespace

int of(sqlite3_file* file, const char* path)
{
    const int rc = file->pMethods->xFileControl(file, kFileControl, nullptr);
    if (rc != SQLITE_NOTFOUND)
        return rc == SQLITE_OK ? SQLITE_OK : SQLITE_IOERR_DIR_FSYNC;
    return path ? syncByPath(path) : SQLITE_IOERR_DIR_FSYNC;
}

} // namespace directory_sync
