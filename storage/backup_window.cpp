#include "backup_window.h"

namespace tarvex {

bool backupWindowOpen(const QTime& scheduled, const QTime& now)
{
    if (!scheduled.isValid() || !now.isValid())
        return false;
    constexpr int day = 24 * 60 * 60;
    // Whole seconds of the day on both sides, as a clock face shows them.
    const int since = ((now.msecsSinceStartOfDay() / 1000 - scheduled.msecsSinceStartOfDay() / 1000) % day + day) % day;
    return since >= backup_window_first_sec && since <= backup_window_last_sec;
}

} // namespace tarvex
