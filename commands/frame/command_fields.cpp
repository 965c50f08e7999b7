#include "command_fields.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <limits>

#include "command_params.h"
#include "device_phy_list.h"
#include "downlink_payload.h"
#include "exceptions.h"
#include "json_read.h"
#include "log_quote.h"
#include "logger.h"
#include "phy.h"
#include "request_refused.h"
#include "vantri_dev_model.h"

namespace request_fields {

namespace {

using client_text::Form;

// Names a row keeps: device types and protocols (both stand in every routing key the
// device's messages go out under), mode, phy and antenna names, time-zone names. The longest
// real one has about 30 characters.
constexpr int kMaxNameBytes = 64;
// A client's API key as stored.
constexpr int kMaxKeyBytes = 256;
// A device key: two hexadecimal digits for each of its bytes.
constexpr int kKeyDigits = 2 * vantri_dev_model::key_size;
constexpr int kMaxAddressBytes = 1024;
constexpr int kMaxCommentBytes = 4096;
// A downlink id a client chooses (the server's own have 36 characters).
constexpr int kMaxDownlinkIdBytes = 128;
// A text the server only compares (a filter, a switch, a look-up): as long as the longest
// text a row keeps, so that every stored value can still be asked for.
constexpr int kMaxComparedTextBytes = kMaxCommentBytes;
// A downlink payload: hexadecimal digits of at most 255 bytes (the longest a device takes in
// one downlink) and one bracketed placeholder.
constexpr int kMaxPayloadTextBytes = 2048;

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

field number(const char* key, number_bound bound)
{
    field f = declared(key);
    f.number = bound;
    return f;
}

bool an_id(const QJsonValue& element)
{
    quint32 id = 0;
    return codec_json::readUInt32Id(element, &id);
}

const element_rule kIdElement{&an_id, "a whole number from -2147483648 to 4294967295"};

field id_list(const char* key, int max_elements, bool different_ids)
{
    field f = declared(key);
    array_bound list;
    list.max_elements = max_elements;
    list.different_ids = different_ids;
    list.element = kIdElement;
    list.single_element = true;
    f.array = list;
    return f;
}

// "A, B or C", the empty text shown as "empty".
QString listed(const QStringList& names)
{
    QStringList shown = names;
    shown.removeAll(QString());
    if (names.contains(QString()))
        shown << QStringLiteral("empty");
    if (shown.size() < 2)
        return shown.join(QString());
    return shown.mid(0, shown.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" or ") + shown.last();
}

bool phy_channel(const QJsonValue& element)
{
    return element.isDouble() && device_phy_list::isChannel(element.toDouble());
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

// A field a write stores: of its own forms only.
field stored(field f)
{
    f.only_its_forms = true;
    return f;
}

QString record_fault(const QJsonValue& record, const std::vector<field>& fields)
{
    // A record that is no object has no fields: nothing in it could be applied.
    if (!record.isObject())
        return QStringLiteral("it is no object");
    return fault_in(record.toObject(), fields);
}

// The records of an integration request within their bounds; the others left out, each with
// its line.
void leave_out_faulty_records(const std::vector<field>& fields, model::command& cmd)
{
    const QJsonArray records = cmd.data.array();
    QJsonArray kept;
    bool left_out = false;
    for (int i = 0; i < records.size(); ++i) {
        const QString found = record_fault(records.at(i), fields);
        if (found.isEmpty()) {
            kept.append(records.at(i));
            continue;
        }
        left_out = true;
        log_operator(_logger(), ERROR) << cmd.msg_type << ": element " << i << " not taken over: " << found;
    }
    if (left_out)
        cmd.data = QJsonDocument(kept);
}

} // namespace

void check(const command_fields* fields, model::command& cmd)
{
    if (!fields)
        return;
    if (cmd.data.isArray() && !fields->records.empty()) {
        leave_out_faulty_records(fields->records, cmd);
        return;
    }
    if (!cmd.data.isObject())
        return; // every member is absent
    const QJsonObject data = cmd.data.object();
    QString found = fault_in(data, fields->members);
    if (found.isEmpty() && fields->across)
        found = fields->across(data);
    if (found.isEmpty())
        return;
    log_refused(cmd.msg_type, found);
    throw request_refused(found);
}

void log_refused(const QString& msg_type, const QString& fault)
{
    log_operator(_logger(), WARNING) << log_quote::text(msg_type.toUtf8()) << ": request refused: " << fault;
}

field any(const char* key)
{
    return declared(key);
}

field text(const char* key, int max_bytes, Form form)
{
    field f = declared(key);
    f.text = text_bound{max_bytes, form};
    return f;
}

field name(const char* key)
{
    return name(key, kMaxNameBytes);
}

field name(const char* key, int max_bytes)
{
    return text(key, max_bytes, Form::name);
}

field one_of(const char* key, const QStringList& names)
{
    field f = stored(name(key));
    f.null_refused = true;
    f.rule = [names](const QString& subject, const QString& text) {
        if (names.contains(text))
            return QString();
        return QStringLiteral("%1 must be %2").arg(subject, listed(names));
    };
    return f;
}

field device_key(const char* key)
{
    field f = stored(name(key, kMaxKeyBytes));
    f.null_refused = true;
    f.rule = [](const QString& subject, const QString& text) {
        static const QRegularExpression whole_key(
            QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f]{%1}").arg(kKeyDigits)));
        if (text.isEmpty() || whole_key.match(text).hasMatch())
            return QString();
        return QStringLiteral("%1 must be %2 hexadecimal digits, or empty to clear the key")
            .arg(subject)
            .arg(kKeyDigits);
    };
    return f;
}

field required(field f)
{
    f.required_present = true;
    return f;
}

field compared(const char* key)
{
    return text(key, kMaxComparedTextBytes);
}

field client_key(const char* key)
{
    return name(key, kMaxKeyBytes);
}

field required_client_key(const char* key)
{
    field f = client_key(key);
    f.required_text = true;
    f.required_present = true;
    return f;
}

field whole(const char* key)
{
    return whole(key, kMinInt32, kMaxInt32);
}

field whole(const char* key, double min, double max)
{
    return number(key, number_bound{true, min, max});
}

field id(const char* key)
{
    field f = whole(key, codec_json::kMinUInt32Id, codec_json::kMaxUInt32Id);
    f.number->id_texts = true;
    return f;
}

field bits32(const char* key)
{
    return whole(key, codec_json::kMinUInt32Id, codec_json::kMaxUInt32Id);
}

field whole_or_boolean(const char* key)
{
    return number(key, number_bound{true, kMinInt32, kMaxInt32, true});
}

field real(const char* key, double min, double max)
{
    return number(key, number_bound{false, min, max});
}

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

field ids(const char* key)
{
    return id_list(key, params::kMaxIdsPerList, true);
}

field relations(const char* key)
{
    return id_list(key, kMaxRelationsPerClient, false);
}

field records(const char* key, std::vector<field> record)
{
    field f = stored(declared(key));
    array_bound list;
    list.max_elements = kMaxRecordsPerRequest;
    list.record = std::move(record);
    f.array = list;
    return f;
}

field downlink_id(const char* key)
{
    field f = name(key, kMaxDownlinkIdBytes);
    f.required_text = true;
    return f;
}

field payload()
{
    field f = text("payload", kMaxPayloadTextBytes);
    f.rule = [](const QString& subject, const QString& text) {
        const QString found = downlink_payload::fault(text);
        return found.isEmpty() ? found : subject + QLatin1Char(' ') + found;
    };
    return f;
}

field flag(const char* key)
{
    return whole(key, 0, 1);
}

field mode_filter(const char* key)
{
    return one_of(key, mode_names() << QString());
}

field phy_filter(const char* key)
{
    return one_of(key, packet_phy_names() << QString::fromLatin1(kUnknownPhyName) << QString());
}

std::vector<field> device_record()
{
    // The texts first, in the order their faults have always been reported.
    return {
        stored(name("hw_type")),
        stored(name("protocol")),
        one_of("dl_mode", mode_names() << QString::fromLatin1(kInvalidModeName)),
        one_of("dl_phy", packet_phy_names() << QString::fromLatin1(kUnknownPhyName)),
        one_of("ul_phy", packet_phy_names() << QString::fromLatin1(kUnknownPhyName)),
        one_of("tx_antenna", antenna_names()),
        one_of("rx_antenna", antenna_names()),
        device_key("key"),
        required(id("modem_id")),
        stored(phys("ul_bitrates")),
        stored(phys("dl_bitrates")),
        whole("vantri_ver"),
        whole("dl_strength"),
        whole("ul_messages_per_ack"),
        whole("dl_messages_per_ack"),
        whole("ul_base_freq"),
        whole("dl_base_freq"),
        whole("dl_num_of_retries"),
        whole("crypto_iter_ul"),
        whole("crypto_iter_dl"),
        whole("ul_lasttime"),
        whole("freq_plan", 0, 65535), // kept in 16 bits
    };
}

std::vector<field> station_record()
{
    return {
        stored(name("timezone")),
        stored(text("address", kMaxAddressBytes)),
        stored(text("comment", kMaxCommentBytes)),
        required(id("bs_id")),
        whole("timezone_offset"),
        real("latitude", -90, 90),
        real("longitude", -180, 180),
        flag("ul_foreigh_access"),
        flag("dl_foreigh_access"),
    };
}

} // namespace request_fields
