/*
 * Reads the failure kind and driver text off a db_general_error, found by dynamic_cast; any other
 * exception counts as no refusal of rows and is described by its what().
 */
#include "storage_refusal.h"

#include "exceptions.h"

namespace storage_refusal {

bool refusesWhatTheRowsHold(const std::exception& failure)
{
    const auto* storage = dynamic_cast<const db_general_error*>(&failure);
    return storage && storage->kind() == storage_failure::refused_rows;
}

std::string faultOf(const std::exception& failure)
{
    const auto* storage = dynamic_cast<const db_general_error*>(&failure);
    if (!storage || storage->driver_text().isEmpty())
        return failure.what();
    return storage->driver_text().toStdString();
}

} // namespace storage_refusal
