#pragma once
// What the server keeps of its own state from one run to the next. Never scoped. Every
// operation throws db_general_error_impl when the engine reports an error.
#include <optional>

class IServerStateRepository {
public:
    virtual ~IServerStateRepository() = default;
    // The network time-synchronisation lock as last stored; none when these files never stored
    // one (the setting's value stands then).
    virtual std::optional<bool> TimeSyncLocked() = 0;
    virtual void SetTimeSyncLocked(bool locked) = 0;
};
