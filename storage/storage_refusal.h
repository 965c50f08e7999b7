#pragma once
// Why storage refused a write, told by the engine's result code that the storage exception
// carries, never by its text. Only a refusal of what the rows hold drops rows: a constraint
// (a trigger's RAISE among them), a datatype mismatch, a value too big. Every other failure
// is storage's own and says nothing about the rows: a table gone with its file (or another
// schema error), not a database, I/O, full, read-only, busy, locked, cannot open, corrupt,
// permission, a code not known, or a failure without one. The same write may pass once
// storage is right again, so it is kept and tried again; dropping it would lose what the
// broker handed over.
#include <stdexcept>
#include <string>

namespace storage_refusal {

// The engine's extended result code of the failure; 0 when it carries none.
int resultCodeOf(const std::exception& failure);

// True only when storage refused the rows for what they hold.
bool refusesWhatTheRowsHold(const std::exception& failure);

// Thrown by a batch write that storage refused for a reason of its own; nothing of the
// batch stays written.
class refused_for_now : public std::runtime_error {
public:
    explicit refused_for_now(const std::string& text) : std::runtime_error(text) {}
};

} // namespace storage_refusal
