#include "station_window_request.h"

#include "clock.h"
#include "command_params.h"

station_window_request station_window_request::read(const QJsonObject& data)
{
    station_window_request r;
    r.bs_ids = params::id_list(data, QStringLiteral("bs_ids"));
    r.from = params::time_or(data, QStringLiteral("timefrom"), 0);
    r.to = params::time_or(data, QStringLiteral("timeto"), tarvex::Clock::nowSecs());
    // A negative limit reads as a huge unsigned one and is capped like it.
    const quint32 asked = quint32(params::int_or(data, QStringLiteral("limit"), kDefaultLimit));
    r.limit = int(asked > kMaxLimit ? kMaxLimit : asked);
    return r;
}
