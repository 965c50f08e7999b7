#pragma once
// The fields of a base station that its clients set (a client's "bs_write", the integration's
// "bs_parameters"), each a column of the station's stored row; every other column holds what the
// station's heartbeats report. A write names some of these fields and is stored as those alone,
// and a heartbeat's status as the reported columns alone: neither puts back a field the other
// wrote, whichever instance saves it, so instances on one store never undo each other's writes.
#include <QtGlobal>

using station_fields = quint32; // a set of station_field bits

namespace station_field {
constexpr station_fields timezone_offset = 1u << 0;
constexpr station_fields timezone = 1u << 1;
constexpr station_fields latitude = 1u << 2;
constexpr station_fields longitude = 1u << 3;
constexpr station_fields address = 1u << 4;
constexpr station_fields comment = 1u << 5;
constexpr station_fields ul_foreign_access = 1u << 6;
constexpr station_fields dl_foreign_access = 1u << 7;
constexpr station_fields all = (1u << 8) - 1;
} // namespace station_field
