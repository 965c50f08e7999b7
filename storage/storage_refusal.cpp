#include "storage_refusal.h"

#include "exceptions.h"

namespace storage_refusal {

bool refusesWhatTheRowsHold(const std::exception& failure)
{
    const auto* storage = dynamic_cast<const db_general_error*>(&failure);
    return storage && storage->kind() == storage_failure::refused_rows;
}

} // namespace storage_refusal
