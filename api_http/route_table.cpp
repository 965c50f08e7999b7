#include "route_table.h"

namespace tarvex::http {

namespace {

constexpr ValueParser I = ValueParser::Int;
constexpr ValueParser A = ValueParser::Array;
constexpr ValueParser S = ValueParser::String;

http_route general(const char* name, PostParser post = PostParser::General)
{
    return {QString::fromLatin1(name), QString::fromLatin1(name), QString::fromLatin1(name), std::nullopt, post};
}

http_route parametric(const char* name, std::vector<declared_param> params)
{
    return {QString::fromLatin1(name), QString::fromLatin1(name), QString::fromLatin1(name),
            ParametricGetQueryParser(std::move(params)), PostParser::General};
}

// GET reads with `name`, POST writes with `write_command`.
http_route read_write(const char* name, const char* write_command, PostParser post, std::vector<declared_param> params)
{
    return {QString::fromLatin1(name), QString::fromLatin1(name), QString::fromLatin1(write_command),
            ParametricGetQueryParser(std::move(params)), post};
}

std::vector<http_route> routes()
{
    return {
        general("stats"),
        parametric("stop", {param("api_key", A)}),
        parametric("publishall", {param("api_key", A), param("dev_ids", A), param("bs_ids", A)}),
        parametric("time_sync_unlock", {param("api_key", A), param("lock", I)}),
        parametric("messages", {param("message_types", A), param("bs_ids", A), param("devices", A),
                                param("timefrom", I), param("timeto", I), param("time_saved", I), param("limit", I),
                                param("api_key", A)}),
        parametric("stinfo", {param("bs_ids", A), param("api_key", A), param("dev_ids", A), param("snr", I),
                              param("hours", I), param("whitelist", I), param("expand", I), param("by_rssi", I),
                              param("by_2snr", I), param("wl_limit", I), param("max_uls", I)}),
        parametric("ststats", {param("bs_ids", A), param("timefrom", I), param("timeto", I), param("limit", I),
                               param("period", I), param("api_key", A)}),
        parametric("sthistory", {param("bs_ids", A), param("timefrom", I), param("timeto", I), param("limit", I),
                                 param("api_key", A)}),
        general("dl"),
        general("clients", PostParser::Clients),
        read_write("bs", "bs_write", PostParser::Bs,
                   {param("bs_ids", A), param("api_key", A), param("online_status", I), param("limit", I),
                    param("offset", I), param("dl_status", I), param("timezone_offset", I),
                    param("ul_foreigh_access", I), param("dl_foreigh_access", I), param("fpga_temperature_a", I),
                    param("fpga_temperature_b", I), param("temperature_a", I), param("temperature_b", I),
                    param("noise_a", I), param("noise_b", I), param("status_duration_a", I),
                    param("status_duration_b", I), param("dl_aver_busyness_a", I), param("dl_aver_busyness_b", I)}),
        read_write("device", "device_write", PostParser::Device,
                   {param("dev_ids", A), param("api_key", A), param("max_offset", I), param("clear", I),
                    param("freq_plan", I), param("limit", I), param("offset", I), param("ul_lasttime_from", I),
                    param("ul_lasttime_to", I), param("work_bs", I)}),
        parametric("deletemessage", {param("type", I), param("station_id", I), param("modem_id", I),
                                     param("time_detected", I), param("iter", I), param("api_key", A)}),
        parametric("prot", {param("dev_id", I), param("api_key", S)}),
        parametric("send_dl", {param("modem_id", I), param("f_ack", I), param("f_system", I), param("station_id", I),
                               param("dl_power", I), param("frequency", I), param("priority", I), param("dl_phy", I),
                               param("api_key", A)}),
        parametric("dl_messages", {param("bs_ids", A), param("devices", A), param("statuses", A), param("timefrom", I),
                                   param("timeto", I), param("limit", I), param("api_key", A)}),
        parametric("dl_message_status", {param("tag_id", S), param("api_key", A)}),
        parametric("devsnr", {param("dev_ids", A), param("api_key", A), param("dev_id", A)}),
        parametric("deletedevice", {param("dev_ids", A), param("api_key", A)}),
        parametric("deletestation", {param("bs_ids", A), param("api_key", A)}),
    };
}

QString arrayKeyOf(PostParser parser)
{
    switch (parser) {
    case PostParser::Clients:
        return QStringLiteral("clients_devices");
    case PostParser::Bs:
        return QStringLiteral("bs_array");
    case PostParser::Device:
        return QStringLiteral("device_array");
    case PostParser::General:
        break;
    }
    return QString();
}

} // namespace

QJsonObject http_route::parseGet(const QString& query) const
{
    return get_params ? get_params->parse(query) : GeneralGetQueryParser::parse(query);
}

QJsonObject http_route::parsePost(const QString& query, const QByteArray& body) const
{
    if (post_parser == PostParser::General)
        return GeneralPostQueryParser::parse(query, body);
    return ArrayBodyPostQueryParser::parse(query, body, arrayKeyOf(post_parser));
}

const std::vector<http_route>& commandRoutes()
{
    static const std::vector<http_route> table = routes();
    return table;
}

const http_route* findCommandRoute(const QString& decodedPath)
{
    static const QString prefix = QStringLiteral("/api/");
    if (!decodedPath.startsWith(prefix))
        return nullptr;
    const QStringRef name = decodedPath.midRef(prefix.size());
    for (const http_route& route : commandRoutes())
        if (route.name == name)
            return &route;
    return nullptr;
}

} // namespace tarvex::http
