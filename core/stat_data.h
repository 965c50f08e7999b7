#pragma once
// The server's traffic statistics as the statistics manager last computed them: per-second
// rates, hourly and daily totals, downlink delivery rates, stations online, running time and
// version. A plain copyable record; the statistics command adds the two active-device counts.
// Field names are the JSON keys of the statistics answer.
#include <QMetaType>
#include <QString>

struct StatData {
    double ulMessPerSec = 0.0;           // uplink radio packets per second, last minute
    int ulMessLastHour = 0;
    int ulMessLast24Hour = 0;
    double ulAppMessPerSec = 0.0;        // application uplinks per second, last minute
    int ulAppMessLastHour = 0;
    int ulAppMessLast24Hour = 0;
    double dlMessPerSec = 0.0;           // downlink radio packets per second, last minute
    int dlMessLastHour = 0;
    int dlMessLast24Hour = 0;
    int dlAppMessLastHour = 0;           // application downlinks posted
    int dlAppMessLast24Hour = 0;
    int bsOnline = 0;                    // stations stored as online
    int modemsLastHour = 0;              // filled by the statistics command, not the manager
    int modemsLast24Hour = 0;
    float successRateOfDlAppDelivery = 0.0f;        // delivered / posted, last hour, percent
    float successRateOfDlAppDelivery_daily = 0.0f;  // the same over the last day
    QString runnedTime;                  // "days: D hours: H minutes: M seconds: S"
    QString TelecomVersion;              // the server's version text
};

Q_DECLARE_METATYPE(StatData)
