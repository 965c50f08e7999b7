#include "environment.h"

#include "fair_pool.h"
#include "message_size_limit.h"

#include <QDebug>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <mutex>

const char* const environment::default_api_broker_url = "amqp://guest:guest@127.0.0.1:5672/";

namespace {

// Owns the installed settings object; clears the published pointer before destroying it
// at exit, so a late _logger() falls back instead of touching a dead object.
struct installed_environment {
    std::unique_ptr<environment> owner;
    std::atomic<environment*> current{nullptr};
    ~installed_environment()
    {
        current.store(nullptr);
        owner.reset();
    }
};

installed_environment& installed()
{
    static installed_environment holder;
    return holder;
}

// --- Reading conventions shared by every key -------------------------------------------

// Text as written. Unquoted commas make QSettings read a list: one element is that
// element's text, more read as empty text.
QString read_text(QSettings& s, const QString& key, const QString& def)
{
    const QVariant v = s.value(key);
    if (!v.isValid())
        return def;
    if (v.type() == QVariant::StringList) {
        const QStringList list = v.toStringList();
        return list.size() == 1 ? list.first() : QString();
    }
    return v.toString();
}

// Decimal; present but not a number reads as 0.
int read_int(QSettings& s, const QString& key, int def)
{
    if (!s.contains(key))
        return def;
    bool ok = false;
    const int value = read_text(s, key, QString()).trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

// A limit: zero or negative would refuse everything or close at once, so it keeps its default.
int read_limit(QSettings& s, const char* key, int def)
{
    const int value = read_int(s, QLatin1String(key), def);
    return value > 0 ? value : def;
}

double read_number(QSettings& s, const QString& key, double def)
{
    if (!s.contains(key))
        return def;
    bool ok = false;
    const double value = read_text(s, key, QString()).trimmed().toDouble(&ok);
    return ok ? value : 0;
}

// The value as the file holds it, for log lines: an unquoted list joined again.
QString written_text(QSettings& s, const QString& key)
{
    const QVariant v = s.value(key);
    return v.type() == QVariant::StringList ? v.toStringList().join(QLatin1Char(',')) : v.toString();
}

// A retention age in days. Unlike other numbers, one that does not read as a number keeps the
// default: read as 0 it would make the next cleaning delete every stored row of its kind.
double read_retention_days(QSettings& s, logger& log, const QString& key, double def)
{
    if (!s.contains(key))
        return def;
    bool ok = false;
    const double value = read_text(s, key, QString()).trimmed().toDouble(&ok);
    if (ok)
        return value;
    log_operator(log, WARNING) << "Settings: " << s.group() << '/' << key << " = \"" << written_text(s, key)
                               << "\" is not a number of days; the default " << def << " is kept";
    return def;
}

// False for empty, "0" or "false" in any case; true for anything else.
bool read_bool(QSettings& s, const QString& key, bool def)
{
    if (!s.contains(key))
        return def;
    const QString text = read_text(s, key, QString());
    return !(text.isEmpty() || text == QLatin1String("0")
             || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
}

// "hh:mm" or "hh:mm:ss"; anything else is an invalid time.
QTime read_time(QSettings& s, const QString& key)
{
    return QTime::fromString(read_text(s, key, QString()), Qt::ISODate);
}

// R_QUEUE_BIND: "exchange:key" or "key" (bound on the section's exchange), comma-separated.
// Written without quotes, QSettings hands the pieces over as a list; join them back.
QString read_bind_text(QSettings& s, const QString& def)
{
    const QVariant v = s.value(QStringLiteral("R_QUEUE_BIND"));
    if (!v.isValid())
        return def;
    if (v.type() == QVariant::StringList)
        return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

QList<QPair<QString, QString>> parse_binds(const QString& text, const QString& exchange)
{
    QList<QPair<QString, QString>> binds;
    const QStringList pieces = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& piece : pieces) {
        if (!piece.contains(QLatin1Char(':'))) {
            binds.append(qMakePair(exchange, piece));
            continue;
        }
        const QStringList parts = piece.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        binds.append(qMakePair(parts.first(), parts.last()));
    }
    return binds;
}

// Shortest decimal form, never an exponent: 365, 364.5.
QString number_text(double value)
{
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

struct broker_section {
    const char* group;
    QString login;
    QString exchange;
    QString queue_name;
    QString vhost;
    QString binds;
    bool secondary;
};

class group_scope {
public:
    group_scope(QSettings& s, const char* group) : s_(s) { s_.beginGroup(QLatin1String(group)); }
    ~group_scope() { s_.endGroup(); }

private:
    QSettings& s_;
};

ampq_api_settings read_broker_section(QSettings& s, const broker_section& d)
{
    group_scope scope(s, d.group);
    ampq_api_settings r;
    r.secondary = d.secondary;
    if (d.secondary)
        r.enabled = read_bool(s, QStringLiteral("ENABLE"), false);
    r.login = read_text(s, QStringLiteral("R_LOGIN"), d.login);
    r.exchange = read_text(s, QStringLiteral("R_EXCHANGE"), d.exchange);
    r.queue_name = read_text(s, QStringLiteral("R_QUEUE_NAME"), d.queue_name);
    r.vhost = read_text(s, QStringLiteral("R_VHOST"), d.vhost);
    r.durable = read_bool(s, QStringLiteral("DURABLE"), false);
    r.binds = parse_binds(read_bind_text(s, d.binds), r.exchange);
    // The broker takes a 16-bit count; 0 would mean no limit at all, and a value that is no
    // number keeps the default rather than a window of one.
    bool prefetch_ok = false;
    const int prefetch = read_text(s, QStringLiteral("PREFETCH"), QString()).trimmed().toInt(&prefetch_ok, 10);
    if (prefetch_ok)
        r.prefetch = qBound(1, prefetch, 65535);
    r.guest_queues_per_key = read_limit(s, "GUEST_QUEUES_PER_KEY", r.guest_queues_per_key);
    r.guest_queue_max_bytes = read_limit(s, "GUEST_QUEUE_MAX_BYTES", r.guest_queue_max_bytes);
    return r;
}

} // namespace

environment* environment::init(const QString& file, int instances_num, int instance_id)
{
    std::unique_ptr<environment> fresh(new environment(file, instances_num, instance_id));
    environment* created = fresh.get();
    installed_environment& holder = installed();
    holder.current.store(created);
    tarvex::set_max_message_bytes(created->max_message_bytes_);
    std::unique_ptr<environment> previous = std::move(holder.owner);
    holder.owner = std::move(fresh);
    previous.reset();

    const QString error = created->check_instances();
    if (!error.isEmpty())
        throw invalid_instance_settings(error.toStdString());
    return created;
}

environment* environment::instance()
{
    return installed().current.load();
}

environment::environment(const QString& file, int instances_num, int instance_id)
    : settings_(file, QSettings::IniFormat), instances_num_(instances_num),
      instance_id_(instance_id)
{
    group_scope scope(settings_, "GENERAL_SETTINGS");
    main_log_ = std::make_unique<logger>(
        read_text(settings_, QStringLiteral("LOG_FILE_PATH"), QStringLiteral("log_default.txt")));
    vantri_log_ = std::make_unique<logger>(
        read_text(settings_, QStringLiteral("VANTRI_LOG_FILE_PATH"), QStringLiteral("/dev/null")));

    if (settings_.childKeys().isEmpty())
        qDebug() << QStringLiteral("Cannot load ini file %1. Default settings will be set").arg(file);

    if (settings_.contains(QStringLiteral("INSTANCE_NUM")))
        instances_num_ = read_int(settings_, QStringLiteral("INSTANCE_NUM"), instances_num_);
    if (settings_.contains(QStringLiteral("INSTANCE_ID")))
        instance_id_ = read_int(settings_, QStringLiteral("INSTANCE_ID"), instance_id_);
    http_port_ = read_int(settings_, QStringLiteral("HTTP_PORT"), 8000);
    time_sync_locked_ = read_bool(settings_, QStringLiteral("TIME_SYNC_LOCKED"), false);
    max_message_bytes_ = read_limit(settings_, "MAX_MESSAGE_BYTES", int(tarvex::kDefaultMaxMessageBytes));

    main_log_->set_level(DEBUG);
    if (settings_.contains(QStringLiteral("LOG_LEVEL"))) {
        static const char* const names[] = {"OFF", "ERROR", "WARNING", "INFORM", "DEBUG"};
        const QString wanted = read_text(settings_, QStringLiteral("LOG_LEVEL"), QString());
        for (int level = OFF; level <= DEBUG; ++level) {
            if (wanted == QLatin1String(names[level]))
                main_log_->set_level(static_cast<LogLevel>(level));
        }
    }
    vantri_log_->set_level(INFORM);
    // Both logs rotate alike; a size that is no number or below zero keeps the default.
    const int max_bytes = read_int(settings_, QStringLiteral("LOG_MAX_BYTES"), kDefaultLogMaxBytes);
    const int kept = read_limit(settings_, "LOG_FILES_KEPT", kDefaultLogFilesKept);
    for (logger* log : {main_log_.get(), vantri_log_.get()})
        log->set_rotation(max_bytes >= 0 ? max_bytes : kDefaultLogMaxBytes, kept);
}

environment::~environment() = default;

QString environment::check_instances() const
{
    if (instances_num_ < 1)
        return QStringLiteral("instance count %1 is below 1").arg(instances_num_);
    if (instance_id_ < 0 || instance_id_ >= instances_num_)
        return QStringLiteral("instance number %1 is outside 0..%2")
            .arg(instance_id_)
            .arg(instances_num_ - 1);
    return QString();
}

QString environment::version()
{
    return QStringLiteral("2.7.9");
}

QString environment::comp_time()
{
    return QStringLiteral(__DATE__);
}

ampq_api_settings environment::get_ampq_settings()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return read_broker_section(settings_, {"AMQP_SETTINGS", QString(), QStringLiteral("messages"),
                                           QStringLiteral("test_uplink"), QStringLiteral("/"),
                                           QString(), false});
}

ampq_api_settings environment::get_api_ampq_settings()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return read_broker_section(settings_,
                               {"API_AMQP_SETTINGS", QLatin1String(default_api_broker_url),
                                QString(), QStringLiteral("listen"), QStringLiteral("/api"),
                                QStringLiteral("api.#"), false});
}

QString environment::instance_routing_key(int instance)
{
    return QStringLiteral("cmd.in.instance.%1").arg(instance);
}

ampq_api_settings environment::get_sec_api_ampq_settings()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const QString id = QString::number(instance_id_);
    return read_broker_section(
        settings_, {"SECONDARY_API_AMQP_SETTINGS", QLatin1String(default_api_broker_url),
                    QStringLiteral("kaldri.api"), QStringLiteral("listen_sec.%1").arg(id),
                    QStringLiteral("/api"),
                    QStringLiteral("cmd.in.ostrel_secondary,") + instance_routing_key(instance_id_), true});
}

ampq_api_settings environment::get_private_api_ampq_settings()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return read_broker_section(settings_, {"PRIVATE_API_AMQP_SETTINGS", QString(), QString(),
                                           QString(), QStringLiteral("/"), QString(), false});
}

ampq_api_settings environment::get_caller_ampq_settings()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return read_broker_section(settings_, {"CALLER_AMQP_SETTINGS", QString(), QString(),
                                           QString(), QStringLiteral("/"), QString(), false});
}

ampq_publisher_settings environment::get_publisher_ampq_settings()
{
    std::lock_guard<std::mutex> lock(mutex_);
    group_scope scope(settings_, "DEV_PUBLISHER_AMQP_SETTINGS");
    ampq_publisher_settings r;
    r.login = read_text(settings_, QStringLiteral("R_LOGIN"), QString());
    r.exchange = read_text(settings_, QStringLiteral("R_EXCHANGE"), QString());
    r.ul_queue = read_text(settings_, QStringLiteral("R_UL_QUEUE"), QString());
    r.vhost = read_text(settings_, QStringLiteral("R_VHOST"), QStringLiteral("/"));
    r.send_client_devices = read_bool(settings_, QStringLiteral("SEND_CLIENT_DEVICES"), false);
    return r;
}

dbman_settings environment::get_dbman_settings()
{
    std::lock_guard<std::mutex> lock(mutex_);
    group_scope scope(settings_, "DBMAN");
    QSettings& s = settings_;
    logger& log = *main_log_;
    dbman_settings r;
    r.time_store_ul = read_retention_days(s, log, QStringLiteral("TIME_STORE_UL"), 365);
    r.time_store_ul_acceleration = read_number(s, QStringLiteral("TIME_STORE_UL_ACCELERATION"), 0);
    r.time_store_ulapp = read_retention_days(s, log, QStringLiteral("TIME_STORE_ULAPP"), 365);
    r.time_store_ulapp_acceleration =
        read_number(s, QStringLiteral("TIME_STORE_ULAPP_ACCELERATION"), 0);
    r.time_store_dlapp = read_retention_days(s, log, QStringLiteral("TIME_STORE_DLAPP"), 365);
    r.time_store_dlapp_acceleration =
        read_number(s, QStringLiteral("TIME_STORE_DLAPP_ACCELERATION"), 0);
    r.time_store_stat = read_retention_days(s, log, QStringLiteral("TIME_STORE_STAT"), 365);
    r.time_store_station_stats =
        read_retention_days(s, log, QStringLiteral("TIME_STORE_STATION_STATS"), 365);
    r.time_store_station_history =
        read_retention_days(s, log, QStringLiteral("TIME_STORE_STATION_HISTORY"), 365);
    r.clean_and_backup_period_sec = read_int(s, QStringLiteral("CLEAN_AND_BACKUP_PERIOD_SEC"), 60);
    r.backup_scheduled = s.contains(QStringLiteral("BACKUP_SCHEDULE_TIME"));
    if (r.backup_scheduled)
        r.backup_schedule_time = read_time(s, QStringLiteral("BACKUP_SCHEDULE_TIME"));
    r.max_mapped_dev_to_save = read_int(s, QStringLiteral("MAX_MAPPED_DEV_TO_SAVE"), 1000);
    r.max_mapped_dev_live_time_msec =
        read_int(s, QStringLiteral("MAX_MAPPED_DEV_LIVE_TIME_MSEC"), 2000);
    r.devices_del_granted = read_bool(s, QStringLiteral("DEVICES_DEL_GRANTED"), false);
    return r;
}

void environment::set_dbman_settings(const dbman_settings& r)
{
    std::lock_guard<std::mutex> lock(mutex_);
    {
        group_scope scope(settings_, "DBMAN");
        QSettings& s = settings_;
        s.setValue(QStringLiteral("TIME_STORE_UL"), number_text(r.time_store_ul));
        s.setValue(QStringLiteral("TIME_STORE_ULAPP"), number_text(r.time_store_ulapp));
        s.setValue(QStringLiteral("TIME_STORE_DLAPP"), number_text(r.time_store_dlapp));
        s.setValue(QStringLiteral("TIME_STORE_STAT"), number_text(r.time_store_stat));
        s.setValue(QStringLiteral("TIME_STORE_STATION_STATS"),
                   number_text(r.time_store_station_stats));
        s.setValue(QStringLiteral("TIME_STORE_STATION_HISTORY"),
                   number_text(r.time_store_station_history));
        if (r.time_store_ul_acceleration != 0)
            s.setValue(QStringLiteral("TIME_STORE_UL_ACCELERATION"),
                       number_text(r.time_store_ul_acceleration));
        if (r.time_store_ulapp_acceleration != 0)
            s.setValue(QStringLiteral("TIME_STORE_ULAPP_ACCELERATION"),
                       number_text(r.time_store_ulapp_acceleration));
        if (r.time_store_dlapp_acceleration != 0)
            s.setValue(QStringLiteral("TIME_STORE_DLAPP_ACCELERATION"),
                       number_text(r.time_store_dlapp_acceleration));
        s.setValue(QStringLiteral("CLEAN_AND_BACKUP_PERIOD_SEC"),
                   QString::number(r.clean_and_backup_period_sec));
        if (r.backup_scheduled)
            s.setValue(QStringLiteral("BACKUP_SCHEDULE_TIME"),
                       r.backup_schedule_time.toString(QStringLiteral("hh:mm")));
    }
    // Write through at once: a crash must not lose the shortened retention values.
    settings_.sync();
}

spectrum_settings environment::get_spectrum_settings()
{
    std::lock_guard<std::mutex> lock(mutex_);
    group_scope scope(settings_, "SPECTRUM_SETTINGS");
    const spectrum_settings defaults;
    spectrum_settings r;
    r.port = read_int(settings_, QStringLiteral("PORT"), 4001);
    r.cert_path = read_text(settings_, QStringLiteral("CERT_PATH"), QString());
    r.key_path = read_text(settings_, QStringLiteral("KEY_PATH"), QString());
    r.max_connections = read_limit(settings_, "MAX_CONNECTIONS", defaults.max_connections);
    r.max_connections_per_address =
        read_limit(settings_, "MAX_CONNECTIONS_PER_ADDRESS", defaults.max_connections_per_address);
    return r;
}

http_server_settings environment::get_http_server_settings()
{
    std::lock_guard<std::mutex> lock(mutex_);
    group_scope scope(settings_, "GENERAL_SETTINGS");
    const http_server_settings defaults;
    http_server_settings r;
    r.max_header_bytes = read_limit(settings_, "HTTP_MAX_HEADER_SIZE", defaults.max_header_bytes);
    r.max_body_bytes = read_limit(settings_, "HTTP_MAX_BODY_SIZE", defaults.max_body_bytes);
    r.keep_alive_timeout_msec = read_limit(settings_, "HTTP_KEEP_ALIVE_TIMEOUT_MSEC", defaults.keep_alive_timeout_msec);
    r.head_timeout_msec = read_limit(settings_, "HTTP_HEAD_TIMEOUT_MSEC", defaults.head_timeout_msec);
    r.body_timeout_msec = read_limit(settings_, "HTTP_BODY_TIMEOUT_MSEC", defaults.body_timeout_msec);
    r.body_min_bytes_per_sec = read_limit(settings_, "HTTP_BODY_MIN_BYTES_PER_SEC", defaults.body_min_bytes_per_sec);
    r.small_body_timeout_msec =
        read_limit(settings_, "HTTP_SMALL_BODY_TIMEOUT_MSEC", defaults.small_body_timeout_msec);
    r.max_buffered_body_bytes =
        read_limit(settings_, "HTTP_MAX_BUFFERED_BODIES_SIZE", defaults.max_buffered_body_bytes);
    r.max_buffered_body_bytes_per_address =
        read_limit(settings_, "HTTP_MAX_BUFFERED_BODIES_PER_ADDRESS", defaults.max_buffered_body_bytes_per_address);
    r.small_body_room = read_limit(settings_, "HTTP_SMALL_BODIES_ROOM", defaults.small_body_room);
    r.max_unsent_reply_bytes_per_address = read_limit(settings_, "HTTP_MAX_UNSENT_REPLY_BYTES_PER_ADDRESS",
                                                      defaults.max_unsent_reply_bytes_per_address);
    r.max_unsent_reply_bytes = read_limit(settings_, "HTTP_MAX_UNSENT_REPLY_BYTES", defaults.max_unsent_reply_bytes);
    r.reply_timeout_msec = read_limit(settings_, "HTTP_REPLY_TIMEOUT_MSEC", defaults.reply_timeout_msec);
    r.reply_min_bytes_per_sec =
        read_limit(settings_, "HTTP_REPLY_MIN_BYTES_PER_SEC", defaults.reply_min_bytes_per_sec);
    r.max_connections = read_limit(settings_, "HTTP_MAX_CONNECTIONS", defaults.max_connections);
    r.max_connections_per_address =
        read_limit(settings_, "HTTP_MAX_CONNECTIONS_PER_ADDRESS", defaults.max_connections_per_address);
    return r;
}

http_api_settings environment::get_http_api_settings()
{
    std::lock_guard<std::mutex> lock(mutex_);
    group_scope scope(settings_, "GENERAL_SETTINGS");
    const http_api_settings defaults;
    http_api_settings r;
    r.token_sign_key = read_text(settings_, QStringLiteral("HTTP_TOKEN_SIGN_KEY"), defaults.token_sign_key);
    if (r.token_sign_key.isEmpty()) // an empty key would let anyone sign
        r.token_sign_key = defaults.token_sign_key;
    r.require_token = read_bool(settings_, QStringLiteral("HTTP_REQUIRE_TOKEN"), defaults.require_token);
    r.max_reply_bytes = read_limit(settings_, "HTTP_MAX_REPLY_BYTES", defaults.max_reply_bytes);
    return r;
}

int environment::general_limit(const char* key, int def)
{
    std::lock_guard<std::mutex> lock(mutex_);
    group_scope scope(settings_, "GENERAL_SETTINGS");
    return read_limit(settings_, key, def);
}

int environment::command_threads_per_client()
{
    return general_limit("COMMAND_THREADS_PER_CLIENT", tarvex::fair_pool::kDefaultClientThreads);
}

int environment::command_waiting_per_client()
{
    return general_limit("COMMAND_WAITING_PER_CLIENT", tarvex::fair_pool::kDefaultClientWaiting);
}

int environment::command_waiting_items_per_client()
{
    return general_limit("COMMAND_WAITING_ITEMS_PER_CLIENT", kDefaultCommandWaitingItemsPerClient);
}

int environment::command_waiting_total()
{
    return general_limit("COMMAND_WAITING_TOTAL", tarvex::fair_pool::kDefaultWaitingTotal);
}

int environment::command_waiting_total_bytes()
{
    return general_limit("COMMAND_WAITING_TOTAL_BYTES", int(tarvex::fair_pool::kDefaultWaitingTotalBytes));
}

int environment::broker_replies_per_client_bytes()
{
    return general_limit("BROKER_REPLIES_PER_CLIENT_BYTES", 0);
}

int environment::broker_replies_total_bytes()
{
    return general_limit("BROKER_REPLIES_TOTAL_BYTES", 0);
}

bool environment::is_quiet_mode()
{
    std::lock_guard<std::mutex> lock(mutex_);
    group_scope scope(settings_, "GENERAL_SETTINGS");
    return read_bool(settings_, QStringLiteral("QUIET_MODE"), false);
}
