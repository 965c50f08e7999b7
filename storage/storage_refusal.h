#pragma once
// Why storage refused a write. A refusal for a reason of storage's own (disk full, read-only
// file, I/O error, locked past the busy retries, file not openable, out of memory, damaged
// file) says nothing about the rows: the same write may pass later, so it is kept and tried
// again. So is a file that is not (or no longer) a database or that may not be read. Any
// other refusal (a constraint, a type mismatch, a row too big) is about what the
// rows hold, and only the refused rows are dropped.
#include <stdexcept>
#include <string>

namespace storage_refusal {

// Judged by the engine's own error text, which the plugin passes on as it is.
bool isStoragesOwn(const std::exception& failure);

// Thrown by a batch write that storage refused for a reason of its own; nothing of the
// batch stays written.
class refused_for_now : public std::runtime_error {
public:
    explicit refused_for_now(const std::string& text) : std::runtime_error(text) {}
};

} // namespace storage_refusal
