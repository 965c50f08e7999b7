/*
 * Defines the commands the APIs can run and builds a runner for a requested one. standard_rows
 * ties each message type to its factory, access kind, accepted fields and, for some, a refusal
 * text; with_writes_marked then adds from kWrites how a writing command commits and how its items
 * are counted. CommandTable::build finds the row, makes the handler's runner, wraps it where
 * writes must be ordered or told to other instances, and sets the access rule last. That rule
 * points into the table's row, so a table must outlive the runners it builds.
 */
#include "command_table.h"

#include <QJsonArray>
#include <QJsonObject>
#include <stdexcept>

#include "amqp_short_string.h"
#include "api_connection.h"
#include "client_model.h"
#include "handler_runner.h"
#include "instance_rule.h"
#include "phy.h"
#include "shared_write_runner.h"

#include "bs_read_api_handler.h"
#include "bs_stats_api_handler.h"
#include "bs_write_api_handler.h"
#include "clients_api_handler.h"
#include "create_queue_handler.h"
#include "delete_device_api_handler.h"
#include "delete_message_api_handler.h"
#include "delete_station_api_handler.h"
#include "dev_snr_api_handler.h"
#include "device_read_api_handler.h"
#include "device_write_api_handler.h"
#include "dl_command_handler.h"
#include "dl_message_status_api_handler.h"
#include "dl_messages_api_handler.h"
#include "get_ul_history_handler.h"
#include "integration_parameter_handlers.h"
#include "messages_api_handler.h"
#include "prot_api_handler.h"
#include "publish_all_api_handler.h"
#include "send_downlink_handler.h"
#include "stat_api_handler.h"
#include "station_history_api_handler.h"
#include "station_stats_api_handler.h"
#include "stop_app_handler.h"
#include "time_sync_unlock_handler.h"

namespace {

using A = AccessKind;
using namespace request_fields;
// These two name the values of a row's fourth column, so that the table below reads as words; the
// rows for writes over a POST use http_post_of in the same place.
constexpr bool http = true;
constexpr bool broker_only = false;

// Constructed during static initialisation, while the rows that copy it are built on the first
// call of standard(). That call must therefore not come from another file's static initialiser,
// which could run before this text exists.
const QString kNotPermitted = QStringLiteral("Operation not permited");

// The fields of the longer requests, each read where the row's handler says.

command_fields station_window(bool with_period)
{
    command_fields f{{api_keys(), ids("bs_ids"), bits32("timefrom"), bits32("timeto"), whole("limit")}};
    // "sthistory" and "ststats" share every other field; only "ststats" passes true and so
    // declares a period.
    if (with_period)
        f.members.push_back(whole("period"));
    return f;
}

command_fields messages()
{
    return {{api_keys(), ids("message_types"), ids("bs_ids"), ids("devices"), bits32("timefrom"), bits32("timeto"),
             whole("time_saved"), whole("limit")}};
}

command_fields station_report()
{
    return {{api_keys(), ids("bs_ids"), ids("dev_ids"), whole("hours"), whole("whitelist"), whole("expand"),
             whole("by_rssi"), whole("by_2snr"), whole("wl_limit"), whole("snr"), whole("max_uls"), compared("type"),
             compared("protocol"), one_of("dl_phy", packet_phy_names()), one_of("ul_phy", packet_phy_names()),
             one_of("mode", mode_names())}};
}

command_fields downlink()
{
    // Here "dl_phy" is one of the packet phy names, whereas send_downlink takes a number under the
    // same key. The two requests are not interchangeable, although both start a downlink for one
    // "modem_id".
    return {{api_keys(), id("modem_id"), downlink_id("status_id"), id("station_id"), flag("f_ack"), flag("f_system"),
             one_of("dl_phy", packet_phy_names()), whole("priority"), whole("dl_freq"), whole("max_payload_len"),
             payload(), name("protocol"), any("key_forward")}};
}

command_fields send_downlink()
{
    return {{api_keys(), id("modem_id"), downlink_id("tag_id"), downlink_id("status_id"), payload(), id("station_id"),
             // Six bits on the air: a larger number would go out as another phy than the one stored.
             whole("dl_phy", 0, 63), flag("f_ack"), flag("f_system"), whole("frequency"), whole("priority")}};
}

command_fields station_list()
{
    return {{api_keys(),
             ids("bs_ids"),
             whole("online_status"),
             whole("limit"),
             whole("offset"),
             compared("total"),
             compared("list"),
             compared("bs_type"),
             compared("mode"),
             whole("dl_status"),
             compared("rev"),
             compared("timezone"),
             whole("timezone_offset"),
             whole("ul_foreigh_access"),
             whole("dl_foreigh_access"),
             compared("address_contains"),
             compared("comment_contains"),
             whole("fpga_temperature_a"),
             whole("fpga_temperature_b"),
             whole("temperature_a"),
             whole("temperature_b"),
             whole("noise_a"),
             whole("noise_b"),
             bits32("status_duration_a"),
             bits32("status_duration_b"),
             bits32("dl_aver_busyness_a"),
             bits32("dl_aver_busyness_b"),
             // A position and a distance written as texts holding decimal numbers.
             compared("latitude"),
             compared("longitude"),
             compared("radius")}};
}

command_fields device_list()
{
    return {{api_keys(),
             ids("dev_ids"),
             compared("type"),
             compared("protocol"),
             mode_filter("dl_mode"),
             phy_filter("ul_phy"),
             phy_filter("dl_phy"),
             whole("ul_lasttime_from"),
             whole("ul_lasttime_to"),
             whole("freq_plan"),
             whole("limit"),
             whole("offset"),
             compared("total"),
             compared("types"),
             compared("protocols"),
             compared("list"),
             whole("clear"),
             whole("max_offset"),
             id("work_bs"),
             any("find_invalid"),
             any("geolocation"),
             any("apikeys")}};
}

command_fields uplink_history()
{
    // A routing key travels as an AMQP short string, whose length is held in a single byte, so the
    // prefix is bounded in bytes and not in characters.
    return {{api_keys(), any("caller"), compared("protocol"), compared("hw_type"),
             text("routing_key_prefix", kAmqpShortStringMaxBytes), ids("ids"), ids("stations"), ids("types"),
             bits32("from"), bits32("to"), whole("limit")}};
}

command_fields records_of(std::vector<field> record)
{
    // The first, empty part says that the request has no fields around its records. This suits the
    // commands whose data is the array of records itself, which is why their item counts in
    // kWrites read data.array() and not a named field.
    return {{}, std::move(record)};
}

// `role`: the rule of the record's "role".
std::vector<field> client_relations(field api_key, field role, const char* devices, const char* stations)
{
    // The key and role rules come from the caller because the two users differ: "clients" limits
    // the role to known names, "clients_devices" takes it with compared(). The relation names
    // differ too and must match those given to related() in kWrites; under a wrong name the
    // relations would count as none.
    return {std::move(api_key), std::move(role), relations(devices), relations(stations)};
}

// A client's role by the names a read shows, nothing else: a name the server does not know
// would be stored as some other role than the one it says.
field client_role()
{
    return one_of("role", {client_model::roleName(client_model::admin), client_model::roleName(client_model::user)});
}

// What a write weighs: the records, ids and relations its request names (at least one item).
// A single id given in place of a list is one.
qint64 listed(const QJsonValue& v)
{
    // The array [7, 8] counts 2, a lone 7 counts 1, and an empty array, null or an absent field
    // counts 0.
    return v.isArray() ? v.toArray().size() : (v.isUndefined() || v.isNull()) ? 0 : 1;
}

write_items list_of(const char* field)
{
    // QLatin1String keeps the pointer and copies no characters, so `field` must outlive the
    // returned function; the string literals in kWrites do. A document that is not an object
    // yields an absent value and counts 0.
    return [key = QLatin1String(field)](const QJsonDocument& data) { return listed(data.object().value(key)); };
}

// Records each with relations (a client with its devices and stations): one item per record and
// per relation.
qint64 related(const QJsonArray& records, const char* devices, const char* stations)
{
    qint64 items = 0;
    for (const QJsonValue record : records) {
        const QJsonObject r = record.toObject();
        // A client with three devices and no stations field adds 1 + 3 + 0 = 4; a second one with
        // a single device id and two stations adds 1 + 1 + 2, for 8 in all. An element that is not
        // an object reads as an empty one and still adds 1.
        items += 1 + listed(r.value(QLatin1String(devices))) + listed(r.value(QLatin1String(stations)));
    }
    return items;
}

// The commands that write, and where their change becomes durable: those the engine takes over
// (devices, stations, client relations, deletions, downlinks, the time-sync lock) are answered
// once storage has committed them; "deletemessage" commits in its own transaction. Each client's
// writes run and are answered in the order sent, and take turns with all clients' writes by the
// items they write.
struct write_row {
    // The key that joins this entry to a command row; it must equal the row's message type
    // exactly, case included.
    const char* msg_type;
    Writes writes;
    write_items items; // empty: one item
};

// A new command that writes needs an entry here besides its row. Without one its row is left
// unmarked, and an entry whose name matches no row is skipped without an error.
const write_row kWrites[] = {
    {"dl", Writes::through_engine, {}},
    {"clients", Writes::through_engine,
     [](const QJsonDocument& data) {
         // Here the records sit under a field that happens to be called "clients_devices"; the
         // command of that name further down sends its records as the whole document, with other
         // relation names.
         return related(data.object().value(QLatin1String("clients_devices")).toArray(), "dev_id", "bs_id");
     }},
    {"bs_write", Writes::through_engine, list_of("bs_array")},
    {"device_write", Writes::through_engine, list_of("device_array")},
    {"send_dl", Writes::through_engine, {}},
    {"time_sync_unlock", Writes::through_engine, {}},
    {"device_parameters", Writes::through_engine, [](const QJsonDocument& data) { return qint64(data.array().size()); }},
    {"clients_devices", Writes::through_engine,
     [](const QJsonDocument& data) { return related(data.array(), "modem_ids", "station_ids"); }},
    {"bs_parameters", Writes::through_engine, [](const QJsonDocument& data) { return qint64(data.array().size()); }},
    {"deletemessage", Writes::in_handler, {}},
    {"deletedevice", Writes::through_engine, list_of("dev_ids")},
    {"deletestation", Writes::through_engine, list_of("bs_ids")},
};

// Takes the rows by value, marks them in place and hands them back in the same order. The scan
// does not stop at the first match, so rows that shared a message type would all be marked.
std::vector<command_row> with_writes_marked(std::vector<command_row> rows)
{
    for (const write_row& w : kWrites)
        for (command_row& row : rows)
            if (row.msg_type == QLatin1String(w.msg_type)) {
                row.writes = w.writes;
                row.items = w.items;
            }
    return rows;
}

// Each row gives, in order, the message type, factory, access kind, API column, fields and an
// optional refusal text. Writes are not stated here: the whole list passes through
// with_writes_marked before it is returned. A field that a handler starts to read has to be
// declared in its row as well, since the runner checks the declared ones.
std::vector<command_row> standard_rows()
{
    // Dispatch order. An empty factory marks a command that is not built yet.
    return with_writes_marked({
        {"stats", build_runner<StatApiHandler>, A::no_check, http, {}},
        {"stop", build_runner<StopAppHandler>, A::admin_only, http, {{api_keys()}}, kNotPermitted},
        {"sthistory", build_runner<StationHistoryApiHandler>, A::client_scope, http, station_window(false)},
        {"ststats", build_runner<StationStatsApiHandler>, A::client_scope, http, station_window(true)},
        {"publishall", build_runner<PublishAllApiHandler>, A::admin_only, http,
         {{api_keys(), ids("dev_ids"), ids("bs_ids")}}, kNotPermitted},
        {"messages", build_runner<MessagesApiHandler>, A::client_scope, http, messages()},
        {"stinfo", build_runner<BsStatsApiHandler>, A::client_scope, http, station_report()},
        {"dl", build_runner<DlCommandHandler>, A::device_access, http, downlink()},
        {"clients", build_runner<ClientsApiHandler>, A::admin_once_one_exists, http,
         {{api_keys(),
           records("clients_devices",
                   client_relations(required_client_key("api_key"), client_role(), "dev_id", "bs_id"))}}},
        {"bs", build_runner<BsReadApiHandler>, A::client_scope, http, station_list()},
        {"bs_write", build_runner<BsWriteApiHandler>, A::per_item, http_post_of("bs"),
         {{api_keys(), records("bs_array", station_record())}}},
        {"prot", build_runner<ProtApiHandler>, A::admin_only, http, {{api_keys(), id("dev_id")}}},
        {"device", build_runner<DeviceReadApiHandler>, A::client_scope, http, device_list()},
        {"device_write", build_runner<DeviceWriteApiHandler>, A::per_item, http_post_of("device"),
         {{api_keys(), records("device_array", device_record())}}},
        {"devsnr", build_runner<DevSNRApiHandler>, A::client_scope, http, {{api_keys(), ids("dev_ids")}}},
        {"send_dl", build_runner<SendDownlinkHandler>, A::device_access, http, send_downlink()},
        {"dl_messages", build_runner<DlMessagesApiHandler>, A::client_scope, http,
         {{api_keys(), ids("statuses"), ids("bs_ids"), ids("devices"), bits32("timefrom"), bits32("timeto"),
           whole("limit")}}},
        {"dl_message_status", build_runner<DlMessageStatusApiHandler>, A::client_scope, http,
         {{api_keys(), compared("tag_id")}}},
        {"time_sync_unlock", build_runner<TimeSincUnlockApiHandler>, A::admin_only, http,
         {{api_keys(), whole_or_boolean("lock")}}, kNotPermitted},
        // The queue's name and bindings are bounded whole, by the rule across its fields.
        {"create_queue", build_runner<CreateQueueHandler>, A::api_key_required, broker_only,
         {{api_keys(), any("name"), any("bind"), whole("max_length"), whole("expires")},
          {},
          &CreateQueueHandler::request_fault}},
        {"get_ul_history", build_runner<GetUlHistoryHandler>, A::api_key_required, broker_only, uplink_history()},
        {"device_parameters", build_runner<DeviceParametersHandler>, A::integration_exchange, broker_only,
         records_of(device_record())},
        {"clients_devices", build_runner<ClientsDevicesHandler>, A::integration_exchange, broker_only,
         records_of(client_relations(required_client_key("api_key"), compared("role"), "modem_ids", "station_ids"))},
        {"bs_parameters", build_runner<BsParametersHandler>, A::integration_exchange, broker_only,
         records_of(station_record())},
        {"deletemessage", build_runner<DeleteMessageApiHandler>, A::client_scope, http,
         {{api_keys(), bits32("time_detected"), id("modem_id"), whole("type"), id("station_id"), whole("iter")}}},
        {"deletedevice", build_runner<DeleteDeviceApiHandler>, A::delete_permission, http,
         {{api_keys(), ids("dev_ids")}}, "Device delete denied!"},
        {"deletestation", build_runner<DeleteStationApiHandler>, A::delete_permission, http,
         {{api_keys(), ids("bs_ids")}}, "Station delete denied!"},
    });
}

} // namespace

// Takes the rows as they are: a table built from other rows gets no marks from kWrites, so such
// rows must carry their own writes and item counts.
CommandTable::CommandTable(std::vector<command_row> rows) : rows_(std::move(rows)) {}

const CommandTable& CommandTable::standard()
{
    // Built on the first call and then shared; the language makes this initialisation happen once
    // even when several threads arrive together. The table is const and lives until the program
    // ends, which keeps the row pointers held by its runners valid.
    static const CommandTable table(standard_rows());
    return table;
}

const command_row* CommandTable::find(const QString& msg_type) const
{
    // The first row with the name wins, and the comparison is case-sensitive. The returned pointer
    // refers into rows_ and is valid only as long as the table.
    for (const command_row& row : rows_)
        if (row.msg_type == msg_type)
            return &row;
    return nullptr;
}

std::unique_ptr<command_runner> CommandTable::build(const QString& msg_type, const command_services& services) const
{
    const command_row* row = find(msg_type);
    // An unknown name and a row with an empty factory end alike, so a caller cannot tell a command
    // that is not built yet from one that does not exist.
    if (!row || !row->build)
        throw std::runtime_error("handler not found");
    std::unique_ptr<command_runner> runner = row->build(services);
    // The handler's own runner becomes the inner one, owned by its wrapper. The item count goes
    // along so that a large write can be weighed by its size; an empty function stands for one
    // item.
    if (row->writes != Writes::none)
        runner = std::make_unique<ordered_write_runner>(std::move(runner), row->writes, services.door, row->items);
    // Wrapped second, so this runner stands outside the ordered one and sees the reply only after
    // the ordering has passed it on. With a single instance other_instances is null and the step
    // is skipped.
    if (services.other_instances && instance_rule::tells_other_instances(row->msg_type))
        runner = std::make_unique<shared_write_runner>(std::move(runner), services.other_instances);
    // Must follow the wrapping: enforce is not virtual and sets the rule only on the object it is
    // called on, here the outermost runner. Called earlier, it would leave the rule on an inner
    // runner and the one returned to the API without it.
    runner->enforce(ruleOf(*row, services));
    return runner;
}

access_rule CommandTable::rule(const QString& msg_type, const command_services& services) const
{
    const command_row* row = find(msg_type);
    // Unlike build, an unknown name does not throw but gives a default rule, and a row without a
    // factory still gives its own rule.
    return row ? ruleOf(*row, services) : access_rule();
}

access_rule CommandTable::ruleOf(const command_row& row, const command_services& services)
{
    // The fields are passed by address, not copied, which ties the rule to the life of the row.
    // Over HTTP there is no connection, so the null test comes first and the private flag is
    // false.
    return access_rule{row.access, row.refusal, services.connection && services.connection->isPrivate(),
                       &row.fields, row.msg_type, services.shard};
}
