#include "request_fields.h"

#include <limits>

#include "command_params.h"
#include "device_phy_list.h"
#include "exceptions.h"
#include "modem_id_field.h"

namespace request_fields {

namespace {

using client_text::Form;

// Names a row keeps: device types and protocols (both stand in every routing key the
// device's messages go out under), mode, phy and antenna names, time-zone names. The longest
// real one has about 30 characters.
constexpr int kMaxNameBytes = 64;
// A client's API key as stored, and a device key: 64 hexadecimal digits, maybe separated.
constexpr int kMaxKeyBytes = 256;
constexpr int kMaxAddressBytes = 1024;
constexpr int kMaxCommentBytes = 4096;
// A downlink id a client chooses (the server's own have 36 characters).
constexpr int kMaxDownlinkIdBytes = 128;
// A text the server only compares (a filter, a switch, a look-up): as long as the longest
// text a row keeps, so that every stored value can still be asked for.
constexpr int kMaxComparedTextBytes = kMaxCommentBytes;
// A downlink payload: hexadecimal digits of at most 255 bytes (the longest a device takes in
// one downlink), with separators between them and one bracketed placeholder.
constexpr int kMaxPayloadTextBytes = 2048;
// A part of a routing key: an AMQP short string.
constexpr int kMaxRoutingPartBytes = 255;

// The keys one request may name: far more than one client holds.
constexpr int kMaxKeysPerRequest = 256;
// Those keys as one text, each followed by its comma.
constexpr int kMaxKeyTextBytes = kMaxKeysPerRequest * (kMaxKeyBytes + 1);
// The records one request may write: as many as it may name by id.
constexpr int kMaxRecordsPerRequest = params::kMaxIdsPerList;
// The devices or stations one client's relations list: more than a network this server runs
// has (hundreds of thousands of devices).
constexpr int kMaxRelationsPerClient = 4000000;

constexpr double kMinInt32 = std::numeric_limits<qint32>::min();
constexpr double kMaxInt32 = std::numeric_limits<qint32>::max();

field declared(const char* key)
{
    field f;
    f.key = QLatin1String(key);
    return f;
}

// A text the server keeps, echoes or routes by; `form` says whether it is a name.
field text(const char* key, int max_bytes, Form form = Form::free)
{
    field f = declared(key);
    f.text = text_bound{max_bytes, form};
    return f;
}

field name(const char* key, int max_bytes = kMaxNameBytes)
{
    return text(key, max_bytes, Form::name);
}

field compared(const char* key)
{
    return text(key, kMaxComparedTextBytes);
}

// A number the command acts on or keeps: read as a signed 32-bit whole number.
field int32(const char* key)
{
    field f = declared(key);
    f.number = number_bound{kMinInt32, kMaxInt32};
    return f;
}

field int_range(const char* key, double min, double max)
{
    field f = declared(key);
    f.number = number_bound{min, max};
    return f;
}

// A number that shapes a query only: its reader's rule reads any value (a value it cannot
// hold gives its default), and the reply's bound limits what it costs.
field query_number(const char* key)
{
    return declared(key);
}

// A switch or a presence option: any value.
field any(const char* key)
{
    return declared(key);
}

field ids(const char* key)
{
    field f = declared(key);
    array_bound list;
    list.max_elements = params::kMaxIdsPerList;
    list.different_ids = true;
    f.array = list;
    return f;
}

field relations(const char* key)
{
    field f = declared(key);
    array_bound list;
    list.max_elements = kMaxRelationsPerClient;
    f.array = list;
    return f;
}

bool phy_channel(const QJsonValue& element)
{
    return device_phy_list::takes(element);
}

field phys(const char* key)
{
    field f = declared(key);
    array_bound list;
    list.max_elements = device_phy_list::kMaxElements;
    list.element = element_rule{&phy_channel, "a phy channel"};
    f.array = list;
    return f;
}

field records(const char* key, std::vector<field> record)
{
    field f = declared(key);
    array_bound list;
    list.max_elements = kMaxRecordsPerRequest;
    list.record = std::move(record);
    f.array = list;
    return f;
}

// "api_key": one text of keys joined by commas, or an array of keys.
field api_keys()
{
    field f = text("api_key", kMaxKeyTextBytes);
    array_bound list;
    list.max_elements = kMaxKeysPerRequest;
    list.element_text = text_bound{kMaxKeyBytes, Form::free};
    f.array = list;
    f.text_is_list = true;
    return f;
}

// "create_queue" bounds these itself, whole: the queue name and each binding they make at
// most 255 bytes, an AMQP short string.
field queue_name_part(const char* key)
{
    return declared(key);
}

// The device fields "device_write" and the integration's device records write. The texts
// first, in the order their faults have always been reported.
std::vector<field> device_record()
{
    return {
        name("hw_type"),
        name("protocol"),
        name("dl_mode"),
        name("dl_phy"),
        name("ul_phy"),
        name("tx_antenna"),
        name("rx_antenna"),
        name("key", kMaxKeyBytes),
        modem_id_field(),
        phys("ul_bitrates"),
        phys("dl_bitrates"),
        int32("vantri_ver"),
        int32("dl_strength"),
        int32("ul_messages_per_ack"),
        int32("dl_messages_per_ack"),
        int32("ul_base_freq"),
        int32("dl_base_freq"),
        int32("dl_num_of_retries"),
        int32("crypto_iter_ul"),
        int32("crypto_iter_dl"),
        int32("ul_lasttime"),
        int_range("freq_plan", 0, 65535), // kept in 16 bits
    };
}

// The station fields "bs_write" and the integration's station records write.
std::vector<field> station_record()
{
    return {
        name("timezone"),
        text("address", kMaxAddressBytes),
        text("comment", kMaxCommentBytes),
        int32("bs_id"),
        int32("timezone_offset"),
        any("latitude"),
        any("longitude"),
        int32("ul_foreigh_access"),
        int32("dl_foreigh_access"),
    };
}

std::vector<command_fields> standard_table()
{
    return {
        {"stats", {}, {}},
        {"stop", {api_keys()}, {}},
        {"sthistory",
         {api_keys(), ids("bs_ids"), query_number("timefrom"), query_number("timeto"), query_number("limit")},
         {}},
        {"ststats",
         {api_keys(), ids("bs_ids"), query_number("timefrom"), query_number("timeto"), query_number("limit"),
          query_number("period")},
         {}},
        {"publishall", {api_keys(), ids("dev_ids"), ids("bs_ids")}, {}},
        {"messages",
         {api_keys(), ids("message_types"), ids("bs_ids"), ids("devices"), query_number("timefrom"),
          query_number("timeto"), query_number("time_saved"), query_number("limit")},
         {}},
        {"stinfo",
         {api_keys(), ids("bs_ids"), ids("dev_ids"), query_number("hours"), query_number("whitelist"),
          query_number("expand"), query_number("by_rssi"), query_number("by_2snr"), query_number("wl_limit"),
          query_number("snr"), query_number("max_uls"), compared("type"), compared("protocol"), compared("dl_phy"),
          compared("ul_phy"), compared("mode")},
         {}},
        {"dl",
         {api_keys(), modem_id_field(), downlink_id(QStringLiteral("status_id")), int32("station_id"), int32("f_ack"),
          int32("f_system"), compared("dl_phy"), int32("priority"), int32("dl_freq"), int32("max_payload_len"),
          text("payload", kMaxPayloadTextBytes), text("protocol", kMaxNameBytes), any("key_forward")},
         {}},
        {"clients",
         {api_keys(),
          records("clients_devices",
                  {name("api_key", kMaxKeyBytes), compared("role"), relations("dev_id"), relations("bs_id")})},
         {}},
        {"bs",
         {api_keys(),
          ids("bs_ids"),
          query_number("online_status"),
          query_number("limit"),
          query_number("offset"),
          compared("total"),
          compared("list"),
          compared("bs_type"),
          compared("mode"),
          query_number("dl_status"),
          compared("rev"),
          compared("timezone"),
          query_number("timezone_offset"),
          query_number("ul_foreigh_access"),
          query_number("dl_foreigh_access"),
          compared("address_contains"),
          compared("comment_contains"),
          query_number("fpga_temperature_a"),
          query_number("fpga_temperature_b"),
          query_number("temperature_a"),
          query_number("temperature_b"),
          query_number("noise_a"),
          query_number("noise_b"),
          query_number("status_duration_a"),
          query_number("status_duration_b"),
          query_number("dl_aver_busyness_a"),
          query_number("dl_aver_busyness_b"),
          compared("latitude"),
          compared("longitude"),
          compared("radius")},
         {}},
        {"bs_write", {api_keys(), records("bs_array", station_record())}, {}},
        {"prot", {api_keys(), modem_id_field(QStringLiteral("dev_id"))}, {}},
        {"device",
         {api_keys(),
          ids("dev_ids"),
          compared("type"),
          compared("protocol"),
          compared("dl_mode"),
          compared("ul_phy"),
          compared("dl_phy"),
          query_number("ul_lasttime_from"),
          query_number("ul_lasttime_to"),
          query_number("freq_plan"),
          query_number("limit"),
          query_number("offset"),
          compared("total"),
          compared("types"),
          compared("protocols"),
          compared("list"),
          int32("clear"),
          query_number("max_offset"),
          query_number("work_bs"),
          any("find_invalid"),
          any("geolocation"),
          any("apikeys")},
         {}},
        {"device_write", {api_keys(), records("device_array", device_record())}, {}},
        {"devsnr", {api_keys(), ids("dev_ids")}, {}},
        {"send_dl",
         {api_keys(), modem_id_field(), downlink_id(QStringLiteral("tag_id")), downlink_id(QStringLiteral("status_id")),
          text("payload", kMaxPayloadTextBytes), int32("station_id"), int32("dl_phy"), int32("f_ack"),
          int32("f_system"), int32("frequency"), int32("priority")},
         {}},
        {"dl_messages",
         {api_keys(), ids("statuses"), ids("bs_ids"), ids("devices"), query_number("timefrom"), query_number("timeto"),
          query_number("limit")},
         {}},
        {"dl_message_status", {api_keys(), compared("tag_id")}, {}},
        {"time_sync_unlock", {api_keys(), int32("lock")}, {}},
        {"create_queue",
         {api_keys(), queue_name_part("name"), queue_name_part("bind"), int32("max_length"), int32("expires")},
         {}},
        {"get_ul_history",
         {api_keys(), any("caller"), compared("protocol"), compared("hw_type"),
          text("routing_key_prefix", kMaxRoutingPartBytes), ids("ids"), ids("stations"), ids("types"),
          query_number("from"), query_number("to"), query_number("limit")},
         {}},
        {"device_parameters", {}, device_record()},
        {"clients_devices", {},
         {name("api_key", kMaxKeyBytes), compared("role"), relations("modem_ids"), relations("station_ids")}},
        {"bs_parameters", {}, station_record()},
        {"deletemessage",
         {api_keys(), int32("time_detected"), modem_id_field(), int32("type"), int32("station_id"), int32("iter")},
         {}},
        {"deletedevice", {api_keys(), ids("dev_ids")}, {}},
        {"deletestation", {api_keys(), ids("bs_ids")}, {}},
    };
}

} // namespace

field downlink_id(const QString& key)
{
    field f;
    f.key = key;
    f.text = text_bound{kMaxDownlinkIdBytes, Form::name};
    f.required_text = true;
    return f;
}

const std::vector<command_fields>& table()
{
    static const std::vector<command_fields> fields = standard_table();
    return fields;
}

const command_fields* of(const QString& msg_type)
{
    for (const command_fields& c : table())
        if (c.msg_type == msg_type)
            return &c;
    return nullptr;
}

void require_within(const command_fields* fields, const QJsonDocument& data)
{
    if (!fields || !data.isObject())
        return;
    const QString found = fault_in(data.object(), fields->members);
    if (!found.isEmpty())
        throw MessageException(found);
}

QString record_fault(const command_fields& fields, const QJsonObject& record)
{
    return fault_in(record, fields.records);
}

} // namespace request_fields
