#pragma once
// The JSON rows of what storage keeps, as the query commands answer with them: stored
// messages, stored downlinks, station history rows and station statistics records. Pure
// functions, safe in any thread; they never throw. A number that is not finite is written
// as null; times are Unix seconds (0 for a time never set).
#include <QJsonObject>

#include "bs_history.h"
#include "bs_model.h"
#include "dlapp_model.h"
#include "ultr_model.h"

// One stored message (uplink, copy, application message, downlink packet, information).
QJsonObject stored_message_json(const ultr_model& m);

// Which of the two forms of a stored downlink: the list form carries the noise and SNR
// measured when it finished, the status form whether an acknowledgement was asked for.
enum class downlink_row_form { list, status };
QJsonObject stored_downlink_json(const dlapp_model& d, downlink_row_form form);

// One station history row; SIM data only when a SIM number is stored, the position only
// when one was reported (a latitude away from 0, southern ones included).
QJsonObject station_history_json(const bs_history& h);

// One station statistics record; the counts as the station reported them, unsigned.
QJsonObject station_stats_json(const bs_stats& s);
