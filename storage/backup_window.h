#pragma once
// When the daily backup may start: within the two minutes after its scheduled time of
// day. The window is measured on the clock face, so a time scheduled just before
// midnight keeps its full window into the next day.
#include <QTime>

namespace tarvex {

// Seconds after the scheduled time during which a run starts the backup (1..118).
constexpr int backup_window_first_sec = 1;
constexpr int backup_window_last_sec = 118;

// True when `now` lies 1 to 118 whole seconds after `scheduled`, across midnight too.
// An invalid time never opens the window.
bool backupWindowOpen(const QTime& scheduled, const QTime& now);

} // namespace tarvex
