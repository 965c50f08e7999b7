#include "command_table.h"

#include <stdexcept>

#include "api_connection.h"
#include "request_fields.h"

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
constexpr bool http = true;
constexpr bool broker_only = false;

const QString kNotPermitted = QStringLiteral("Operation not permited");

std::vector<command_row> standard_rows()
{
    // Dispatch order. An empty factory marks a command that is not built yet.
    return {
        {"stats", build_runner<StatApiHandler>, A::no_check, http},
        {"stop", build_runner<StopAppHandler>, A::admin_only, http, kNotPermitted},
        {"sthistory", build_runner<StationHistoryApiHandler>, A::client_scope, http},
        {"ststats", build_runner<StationStatsApiHandler>, A::client_scope, http},
        {"publishall", build_runner<PublishAllApiHandler>, A::admin_only, http, kNotPermitted},
        {"messages", build_runner<MessagesApiHandler>, A::client_scope, http},
        {"stinfo", build_runner<BsStatsApiHandler>, A::client_scope, http},
        {"dl", build_runner<DlCommandHandler>, A::device_access, http},
        {"clients", build_runner<ClientsApiHandler>, A::admin_once_one_exists, http},
        {"bs", build_runner<BsReadApiHandler>, A::client_scope, http},
        {"bs_write", build_runner<BsWriteApiHandler>, A::per_item, http},
        {"prot", build_runner<ProtApiHandler>, A::admin_only, http},
        {"device", build_runner<DeviceReadApiHandler>, A::client_scope, http},
        {"device_write", build_runner<DeviceWriteApiHandler>, A::per_item, http},
        {"devsnr", build_runner<DevSNRApiHandler>, A::client_scope, http},
        {"send_dl", build_runner<SendDownlinkHandler>, A::device_access, http},
        {"dl_messages", build_runner<DlMessagesApiHandler>, A::client_scope, http},
        {"dl_message_status", build_runner<DlMessageStatusApiHandler>, A::client_scope, http},
        {"time_sync_unlock", build_runner<TimeSincUnlockApiHandler>, A::admin_only, http, kNotPermitted},
        {"create_queue", build_runner<CreateQueueHandler>, A::api_key_required, broker_only},
        {"get_ul_history", build_runner<GetUlHistoryHandler>, A::api_key_required, broker_only},
        {"device_parameters", build_runner<DeviceParametersHandler>, A::integration_exchange, broker_only},
        {"clients_devices", build_runner<ClientsDevicesHandler>, A::integration_exchange, broker_only},
        {"bs_parameters", build_runner<BsParametersHandler>, A::integration_exchange, broker_only},
        {"deletemessage", build_runner<DeleteMessageApiHandler>, A::client_scope, http},
        {"deletedevice", build_runner<DeleteDeviceApiHandler>, A::delete_permission, http, "Device delete denied!"},
        {"deletestation", build_runner<DeleteStationApiHandler>, A::delete_permission, http, "Station delete denied!"},
    };
}

} // namespace

CommandTable::CommandTable(std::vector<command_row> rows) : rows_(std::move(rows)) {}

const CommandTable& CommandTable::standard()
{
    static const CommandTable table(standard_rows());
    return table;
}

const command_row* CommandTable::find(const QString& msg_type) const
{
    for (const command_row& row : rows_)
        if (row.msg_type == msg_type)
            return &row;
    return nullptr;
}

std::unique_ptr<command_runner> CommandTable::build(const QString& msg_type, const command_services& services) const
{
    const command_row* row = find(msg_type);
    if (!row || !row->build)
        throw std::runtime_error("handler not found");
    std::unique_ptr<command_runner> runner = row->build(services);
    runner->enforce(ruleOf(*row, services));
    return runner;
}

access_rule CommandTable::rule(const QString& msg_type, const command_services& services) const
{
    const command_row* row = find(msg_type);
    return row ? ruleOf(*row, services) : access_rule();
}

access_rule CommandTable::ruleOf(const command_row& row, const command_services& services)
{
    return access_rule{row.access, row.refusal, services.connection && services.connection->isPrivate(),
                       request_fields::of(row.msg_type)};
}
