#pragma once
// Why storage refused a write, as the storage plugin tells it with the failure it raises
// (storage_failure): only a refusal of what the rows hold drops rows. Every other failure is
// storage's own and says nothing about the rows (a file gone, emptied or replaced, full,
// read-only, an I/O error, a lock held elsewhere, a failure that is not the engine's): the same
// write may pass once storage is right again, so it is kept and tried again; dropping it would
// lose what the broker handed over.
#include <stdexcept>
#include <string>

namespace storage_refusal {

// True only when storage refused the rows for what they hold.
bool refusesWhatTheRowsHold(const std::exception& failure);

// What storage said of the failure, without the statement it failed on: a client of a write
// storage refused is told the fault, not the server's SQL.
std::string faultOf(const std::exception& failure);

// Thrown by a batch write that storage refused for a reason of its own, or whose commit's
// outcome storage cannot tell yet; nothing of the batch is known to be written. Its text is
// the fault (faultOf).
class refused_for_now : public std::runtime_error {
public:
    explicit refused_for_now(const std::string& text) : std::runtime_error(text) {}
};

} // namespace storage_refusal
