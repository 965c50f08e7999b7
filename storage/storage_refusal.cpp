#include "storage_refusal.h"

#include <cstring>

namespace storage_refusal {

bool isStoragesOwn(const std::exception& failure)
{
    // The engine's fixed texts for the result codes of its own conditions; a constraint or
    // mismatch names the constraint instead. A file whose header is not a database's (older
    // engines say "file is encrypted or is not a database") or that may not be touched is as
    // much storage's own as a full disk: its rows would pass once the file is right again.
    static const char* const own[] = {
        "database or disk is full",
        "attempt to write a readonly database",
        "disk I/O error",
        "database is locked",
        "database table is locked",
        "database schema is locked",
        "unable to open database file",
        "out of memory",
        "database disk image is malformed",
        "locking protocol",
        "large file support is disabled",
        "is not a database",
        "access permission denied",
    };
    const char* text = failure.what();
    if (!text)
        return false;
    for (const char* marker : own)
        if (std::strstr(text, marker))
            return true;
    return false;
}

} // namespace storage_refusal
