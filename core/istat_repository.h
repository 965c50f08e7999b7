#pragma once
// The server's message statistics, one sample row per minute. Never scoped. Every
// operation throws db_general_error_impl when the engine reports an error.
#include "storage_enums.h"

class IStatRepository {
public:
    virtual ~IStatRepository() = default;
    // The chosen counter of a sample of the last minute, divided by 60; 0 when none.
    virtual double GetMessagesPerSec(MsgType type) = 0;
    // The sum of the chosen counter over the last hour or day.
    virtual int GetMessages(MsgType type, MsgPeriod period) = 0;
    virtual int GetCountBsOnline() = 0;
    virtual void SetLastMinuteSample() = 0;
    // Samples taken at or before now minus `days`.
    virtual void DeleteMessages(double days) = 0;
};
