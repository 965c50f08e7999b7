/*
 * Collects the device list's parameters in one struct and picks the form of the answer from its
 * switches. read does not reconcile switches that compete; they are stored side by side, and form
 * settles them later by the order of its tests.
 */
#include "device_list_query.h"

#include "command_params.h"


// With both total and types set the answer is a count, while types itself stays set in the query.
device_list_query::answer device_list_query::form() const
{
    if (list)
        return answer::ids;
    if (total)
        return answer::count;
    if (types)
        return answer::type_list;
    if (protocols)
        return answer::protocol_list;
    return answer::devices;
}

device_list_query device_list_query::read(const QJsonObject& data)
{
    device_list_query q;
    q.dev_ids = params::id_list(data, QStringLiteral("dev_ids"));
    q.type = params::text_or(data, QStringLiteral("type"));
    q.protocol = params::text_or(data, QStringLiteral("protocol"));
    q.dl_mode = params::text_or(data, QStringLiteral("dl_mode"));
    q.ul_phy = params::text_or(data, QStringLiteral("ul_phy"));
    q.dl_phy = params::text_or(data, QStringLiteral("dl_phy"));
    q.ul_lasttime_from = params::int_or(data, QStringLiteral("ul_lasttime_from"), 0);
    q.ul_lasttime_to = params::int_or(data, QStringLiteral("ul_lasttime_to"), 0);
    q.freq_plan = params::int_or(data, QStringLiteral("freq_plan"), 0);
    q.limit = params::int_if_present(data, QStringLiteral("limit"), 320);
    q.offset = params::int_or(data, QStringLiteral("offset"), 0);
    q.total = params::switch_on(data, QStringLiteral("total"));
    q.types = params::switch_on(data, QStringLiteral("types"));
    q.protocols = params::switch_on(data, QStringLiteral("protocols"));
    // The text "1" is accepted here as well as what switch_on takes, unlike for the three switches
    // above.
    q.list = params::switch_on(data, QStringLiteral("list"))
        || params::text_or(data, QStringLiteral("list")) == QLatin1String("1");
    q.clear = params::int_or(data, QStringLiteral("clear"), 0) != 0;
    // Presence is kept apart from the value: a maximum of 0 is a real filter, keeping devices with
    // any nonzero offset, while an empty optional means no filter.
    if (params::present(data, QStringLiteral("max_offset")))
        q.max_offset = params::int_if_present(data, QStringLiteral("max_offset"), 0);
    // Likewise 0 is a real filter here: it keeps the devices for which no working station
    // qualifies.
    if (params::present(data, QStringLiteral("work_bs")))
        q.work_bs = params::uint32_or(data, QStringLiteral("work_bs"), 0);
    // For these three the presence of the key decides; its value is not read.
    q.find_invalid = params::present(data, QStringLiteral("find_invalid"));
    q.geolocation = params::present(data, QStringLiteral("geolocation"));
    q.apikeys = params::present(data, QStringLiteral("apikeys"));
    return q;
}
