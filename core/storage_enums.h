#pragma once
// The small enumerations of the storage repositories' signatures. They are plain 32-bit
// numbers on both sides of the plugin boundary; a value outside the named ones keeps the
// meaning each repository gives it (see the comments).
#include <QtGlobal>

// Station filter of IBSRepository::GetStations: 0 any station, any other value the
// stations whose stored online status equals it.
enum OnlineStatusType : qint32 {
    any_status = 0,
    online = 1,
    offline = 2,
};

// Counter of IStatRepository. A value outside 1..4 reads as 0 (uplinks).
enum MsgType : qint32 {
    msg_ul = 0,                // uplink radio packets (UL_Uniq and UL_Copy)
    msg_ulapp = 1,             // application messages (ULAPP)
    msg_dl = 2,                // downlink radio packets (DL)
    msg_dlapp = 3,             // posted application downlinks
    msg_dlapp_delivered = 4,   // delivered application downlinks
};

// Period of IStatRepository::GetMessages: 0 the last hour, any other value the last day.
enum MsgPeriod : qint32 {
    last_hour = 0,
    last_day = 1,
};
