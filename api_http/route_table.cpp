#include "route_table.h"

#include "command_table.h"

namespace tarvex::http {

namespace {

constexpr ValueParser I = ValueParser::Int;
constexpr ValueParser A = ValueParser::Array;
constexpr ValueParser S = ValueParser::String;

// How HTTP shapes one command's data: the GET parameters it declares (none: the general
// parser), and the POST body's parser; a command that also writes names the write command its
// POST runs, which then has no path of its own.
struct http_shape {
    const char* command;
    std::optional<std::vector<declared_param>> get_params;
    PostParser post = PostParser::General;
    const char* write_command = nullptr;
};

http_shape parametric(const char* name, std::vector<declared_param> params)
{
    return {name, std::move(params)};
}

// The commands the general parsers serve need no shape.
std::vector<http_shape> shapes()
{
    return {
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
        {"clients", std::nullopt, PostParser::Clients},
        {"bs",
         std::vector<declared_param>{
             param("bs_ids", A), param("api_key", A), param("online_status", I), param("limit", I),
             param("offset", I), param("dl_status", I), param("timezone_offset", I), param("ul_foreigh_access", I),
             param("dl_foreigh_access", I), param("fpga_temperature_a", I), param("fpga_temperature_b", I),
             param("temperature_a", I), param("temperature_b", I), param("noise_a", I), param("noise_b", I),
             param("status_duration_a", I), param("status_duration_b", I), param("dl_aver_busyness_a", I),
             param("dl_aver_busyness_b", I)},
         PostParser::Bs, "bs_write"},
        {"device",
         std::vector<declared_param>{param("dev_ids", A), param("api_key", A), param("max_offset", I),
                                     param("clear", I), param("freq_plan", I), param("limit", I), param("offset", I),
                                     param("ul_lasttime_from", I), param("ul_lasttime_to", I), param("work_bs", I)},
         PostParser::Device, "device_write"},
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

// One route per command the command table serves over HTTP, in the table's order; a write
// command rides on the route of the command that names it.
std::vector<http_route> routes()
{
    const std::vector<http_shape> known = shapes();
    const auto shapeOf = [&known](const QString& command) -> const http_shape* {
        for (const http_shape& s : known)
            if (command == QLatin1String(s.command))
                return &s;
        return nullptr;
    };
    const auto writesFor = [&known](const QString& command) {
        for (const http_shape& s : known)
            if (s.write_command && command == QLatin1String(s.write_command))
                return true;
        return false;
    };
    const CommandTable& table = CommandTable::standard();
    std::vector<http_route> out;
    for (const command_row& row : table.rows()) {
        if (!row.http || writesFor(row.msg_type))
            continue;
        http_route route{row.msg_type, row.msg_type, row.msg_type, std::nullopt, PostParser::General};
        if (const http_shape* s = shapeOf(row.msg_type)) {
            if (s->get_params)
                route.get_params = ParametricGetQueryParser(*s->get_params);
            route.post_parser = s->post;
            if (s->write_command)
                route.post_command = QString::fromLatin1(s->write_command);
        }
        route.get_fields = &row.fields;
        route.post_fields = &table.find(route.post_command)->fields;
        out.push_back(std::move(route));
    }
    return out;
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

// The query's values of the number fields of `fields`, each the number it is written as (or
// its text), over what the parser made of them.
QJsonObject withNumbersOfQuery(QJsonObject data, const QString& query, const request_fields::command_fields* fields)
{
    if (!fields)
        return data;
    for (const auto& [key, text] : helpers::parseQuery(query))
        for (const request_fields::field& f : fields->members)
            if (f.number && f.key == key)
                data.insert(key, request_fields::number_from_query(*f.number, text));
    return data;
}

} // namespace

QJsonObject http_route::parseGet(const QString& query) const
{
    return withNumbersOfQuery(get_params ? get_params->parse(query) : GeneralGetQueryParser::parse(query), query,
                              get_fields);
}

QJsonObject http_route::parsePost(const QString& query, const QByteArray& body) const
{
    if (post_parser == PostParser::General)
        return withNumbersOfQuery(GeneralPostQueryParser::parse(query, body), query, post_fields);
    return withNumbersOfQuery(ArrayBodyPostQueryParser::parse(query, body, arrayKeyOf(post_parser)), query,
                              post_fields);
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
