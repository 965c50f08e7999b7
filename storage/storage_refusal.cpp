#include "storage_refusal.h"

#include <sqlite3.h>

#include "exceptions.h"

namespace storage_refusal {

int resultCodeOf(const std::exception& failure)
{
    const auto* engine = dynamic_cast<const db_general_error*>(&failure);
    return engine ? engine->result_code() : 0;
}

bool refusesWhatTheRowsHold(const std::exception& failure)
{
    // The primary code is the low byte of the extended one (SQLITE_CONSTRAINT_TRIGGER is a
    // constraint).
    switch (resultCodeOf(failure) & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
        return true;
    default:
        return false;
    }
}

} // namespace storage_refusal
