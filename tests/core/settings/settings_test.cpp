// The settings object over real INI files: fixture files and small inline files in, records
// out; the DBMAN write-back through the file and back; the instance pair checked at start.
#include "environment.h"
#include "message_size_limit.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "test_env.h"

#include <functional>
#include <thread>
#include <vector>

namespace {

QString fixture(const char* name)
{
    return testenv::sourceDir() + QStringLiteral("/tests/core/settings/fixtures/") + QLatin1String(name);
}

QString binds_text(const QList<QPair<QString, QString>>& binds)
{
    QStringList out;
    for (const auto& b : binds)
        out << QStringLiteral("(%1|%2)").arg(b.first, b.second);
    return out.join(QLatin1Char(' '));
}

// Whole records as text, so a failing row shows every field at once.
QString text(const ampq_api_settings& s)
{
    // One pass of arg(): a "%1" inside a value must stay as it is.
    return QStringLiteral("login=%1 vhost=%2 exchange=%3 queue=%4 binds=[%5] durable=%6 secondary=%7 enabled=%8")
        .arg(s.login, s.vhost, s.exchange, s.queue_name, binds_text(s.binds), QString::number(s.durable),
             QString::number(s.secondary), QString::number(s.enabled));
}

QString text(const ampq_publisher_settings& s)
{
    return QStringLiteral("login=%1 vhost=%2 exchange=%3 ul_queue=%4 send_client_devices=%5")
        .arg(s.login, s.vhost, s.exchange, s.ul_queue, QString::number(s.send_client_devices));
}

QString text(const dbman_settings& s)
{
    return QStringLiteral("ul=%1/%2 ulapp=%3/%4 dlapp=%5/%6 stat=%7 st_stats=%8 st_hist=%9 ")
               .arg(s.time_store_ul)
               .arg(s.time_store_ul_acceleration)
               .arg(s.time_store_ulapp)
               .arg(s.time_store_ulapp_acceleration)
               .arg(s.time_store_dlapp)
               .arg(s.time_store_dlapp_acceleration)
               .arg(s.time_store_stat)
               .arg(s.time_store_station_stats)
               .arg(s.time_store_station_history)
        + QStringLiteral("period=%1 backup=%2/%3 max_dev=%4 live=%5 del=%6")
              .arg(s.clean_and_backup_period_sec)
              .arg(s.backup_scheduled)
              .arg(s.backup_schedule_time.isValid() ? s.backup_schedule_time.toString(QStringLiteral("hh:mm:ss"))
                                                    : QStringLiteral("invalid"))
              .arg(s.max_mapped_dev_to_save)
              .arg(s.max_mapped_dev_live_time_msec)
              .arg(s.devices_del_granted);
}

QString text(const spectrum_settings& s)
{
    return QStringLiteral("port=%1 cert=%2 key=%3 conns=%4 per_address=%5")
        .arg(s.port)
        .arg(s.cert_path, s.key_path)
        .arg(s.max_connections)
        .arg(s.max_connections_per_address);
}

QString text(const http_server_settings& s)
{
    return QStringLiteral("header=%1 body=%2 idle=%3 head=%4 conns=%5 per_address=%6 body_time=%7 rate=%8 bodies=%9")
        .arg(s.max_header_bytes)
        .arg(s.max_body_bytes)
        .arg(s.keep_alive_timeout_msec)
        .arg(s.head_timeout_msec)
        .arg(s.max_connections)
        .arg(s.max_connections_per_address)
        .arg(s.body_timeout_msec)
        .arg(s.body_min_bytes_per_sec)
        .arg(s.max_buffered_body_bytes)
        + QStringLiteral(" small=%1 unsent=%2/%3 small_body_time=%4 reply=%5@%6")
              .arg(s.small_body_room)
              .arg(s.max_unsent_reply_bytes)
              .arg(s.max_unsent_reply_bytes_per_address)
              .arg(s.small_body_timeout_msec)
              .arg(s.reply_min_bytes_per_sec)
              .arg(s.reply_timeout_msec);
}

QString general_text(environment& e)
{
    return QStringLiteral("instances=%1 id=%2 http=%3 sync_locked=%4 quiet=%5 log=%6@%7 radio=%8@%9")
        .arg(e.instances_num())
        .arg(e.instance_id())
        .arg(e.http_port())
        .arg(e.time_sync_locked())
        .arg(e.is_quiet_mode())
        .arg(e.get_logger().destination())
        .arg(e.get_logger().level())
        .arg(e.get_vantrilogger().destination())
        .arg(e.get_vantrilogger().level());
}

QStringList g_debug_lines;

void capture_messages(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (type == QtDebugMsg)
        g_debug_lines << msg;
}

const QString kBuiltInUrl = QStringLiteral("amqp://guest:guest@127.0.0.1:5672/");

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        previous_dir_ = QDir::currentPath();
        QDir::setCurrent(dir_.path()); // the default log file lands here
        g_debug_lines.clear();
        previous_handler_ = qInstallMessageHandler(capture_messages);
    }
    void TearDown() override
    {
        qInstallMessageHandler(previous_handler_);
        QDir::setCurrent(previous_dir_);
    }

    QString write_ini(const QString& name, const QByteArray& content)
    {
        const QString path = dir_.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return path;
    }
    environment& load(const QByteArray& content, int count = 1, int id = 0)
    {
        return *environment::init(write_ini(QStringLiteral("t.ini"), content), count, id);
    }
    QByteArray read_file(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir_;
    QString previous_dir_;
    QtMessageHandler previous_handler_ = nullptr;
};

} // namespace

TEST_F(SettingsTest, NoFileGivesEveryDefault)
{
    environment& e = *environment::init(QStringLiteral("missing.ini"), 2, 1);
    EXPECT_EQ(g_debug_lines,
              QStringList{QStringLiteral("\"Cannot load ini file missing.ini. Default settings will be set\"")});
    struct Row { const char* name; QString actual; QString expected; };
    const Row rows[] = {
        {"general", general_text(e),
         "instances=2 id=1 http=8000 sync_locked=0 quiet=0 log=log_default.txt@4 radio=/dev/null@3"},
        {"amqp", text(e.get_ampq_settings()),
         "login= vhost=/ exchange=messages queue=test_uplink binds=[(messages|)] durable=0 secondary=0 enabled=1"},
        {"api", text(e.get_api_ampq_settings()),
         "login=" + kBuiltInUrl + " vhost=/api exchange= queue=listen binds=[(|api.#)] durable=0 secondary=0 enabled=1"},
        {"secondary_on_instance_1", text(e.get_sec_api_ampq_settings()),
         "login=" + kBuiltInUrl + " vhost=/api exchange=kaldri.api queue=listen_sec.1 "
         "binds=[(kaldri.api|cmd.in.ostrel_secondary) (kaldri.api|cmd.in.instance.1)] durable=0 secondary=1 enabled=0"},
        {"private", text(e.get_private_api_ampq_settings()),
         "login= vhost=/ exchange= queue= binds=[(|)] durable=0 secondary=0 enabled=1"},
        {"caller", text(e.get_caller_ampq_settings()),
         "login= vhost=/ exchange= queue= binds=[(|)] durable=0 secondary=0 enabled=1"},
        {"publisher", text(e.get_publisher_ampq_settings()),
         "login= vhost=/ exchange= ul_queue= send_client_devices=0"},
        {"dbman", text(e.get_dbman_settings()),
         "ul=365/0 ulapp=365/0 dlapp=365/0 stat=365 st_stats=365 st_hist=365 period=60 backup=0/invalid "
         "max_dev=1000 live=2000 del=0"},
        {"spectrum", text(e.get_spectrum_settings()), "port=4001 cert= key= conns=0 per_address=64"},
        {"http_server", text(e.get_http_server_settings()),
         "header=81920 body=67108864 idle=60000 head=20000 conns=0 per_address=64 body_time=30000 rate=16384 bodies=268435456 small=0 unsent=536870912/134217728 small_body_time=10000 reply=16384@30000"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.actual.toStdString(), r.expected.toStdString());
    }
    EXPECT_TRUE(QFile::exists(dir_.filePath("log_default.txt")));
}

TEST_F(SettingsTest, FullFileGivesItsValues)
{
    environment& e = *environment::init(fixture("full.ini"), 1, 0);
    EXPECT_TRUE(g_debug_lines.isEmpty());
    struct Row { const char* name; QString actual; QString expected; };
    const Row rows[] = {
        {"general", general_text(e),
         "instances=3 id=2 http=9100 sync_locked=1 quiet=1 log=main.log@2 radio=radio.log@3"},
        {"amqp_quoted_binds", text(e.get_ampq_settings()),
         "login=amqp://station:pw@127.0.0.1:5672/ vhost=/radio exchange=stations queue=uplinks "
         "binds=[(stations|uplink.#) (amq.topic|heartbeat.#)] durable=1 secondary=0 enabled=1"},
        {"api", text(e.get_api_ampq_settings()),
         "login=amqp://api:pw@127.0.0.1:5672/ vhost=/cmd exchange=kaldri.api queue=commands "
         "binds=[(kaldri.api|cmd.#)] durable=0 secondary=0 enabled=1"},
        {"secondary_keeps_file_placeholder", text(e.get_sec_api_ampq_settings()),
         "login=" + kBuiltInUrl + " vhost=/api exchange=kaldri.api queue=listen_sec.%1 "
         "binds=[(kaldri.api|cmd.in.ostrel_secondary) (kaldri.api|cmd.in.instance.2)] durable=0 secondary=1 enabled=1"},
        {"private", text(e.get_private_api_ampq_settings()),
         "login=amqp://private:pw@127.0.0.1:5672/ vhost=/ exchange=private.api queue= "
         "binds=[(private.api|)] durable=0 secondary=0 enabled=1"},
        {"caller", text(e.get_caller_ampq_settings()),
         "login=amqp://caller:pw@127.0.0.1:5672/ vhost=/ exchange=caller queue=caller_in "
         "binds=[(caller|)] durable=0 secondary=0 enabled=1"},
        {"publisher", text(e.get_publisher_ampq_settings()),
         "login=amqp://pub:pw@127.0.0.1:5672/ vhost=/ exchange=devices ul_queue=ignored send_client_devices=1"},
        {"dbman", text(e.get_dbman_settings()),
         "ul=30/0.5 ulapp=60.25/1 dlapp=90/2 stat=10 st_stats=11 st_hist=12 period=300 backup=1/03:15:00 "
         "max_dev=50 live=750 del=1"},
        {"spectrum", text(e.get_spectrum_settings()),
         "port=4443 cert=/etc/tarvex/cert.pem key=/etc/tarvex/key.pem conns=5000 per_address=8"},
        {"http_server", text(e.get_http_server_settings()),
         "header=262144 body=1048576 idle=5000 head=15000 conns=3000 per_address=16 body_time=45000 rate=4096 bodies=8388608 small=1048576 unsent=33554432/16777216 small_body_time=5000 reply=8192@20000"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.actual.toStdString(), r.expected.toStdString());
    }
}

TEST_F(SettingsTest, MissingGeneralSectionIsReportedButOtherSectionsAreRead)
{
    struct Row { const char* name; QString file; bool reported; std::function<QString(environment&)> probe; QString expected; };
    const Row rows[] = {
        {"only_dbman", fixture("only_dbman.ini"), true,
         [](environment& e) { return QString::number(e.get_dbman_settings().time_store_ul); }, "30"},
        {"empty_general_section", fixture("empty_general.ini"), true,
         [](environment& e) { return QString::number(e.get_spectrum_settings().port); }, "5000"},
        {"empty_file", write_ini("empty.ini", ""), true,
         [](environment& e) { return QString::number(e.http_port()); }, "8000"},
        {"general_with_a_key", write_ini("g.ini", "[GENERAL_SETTINGS]\nHTTP_PORT=81\n"), false,
         [](environment& e) { return QString::number(e.http_port()); }, "81"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        g_debug_lines.clear();
        environment& e = *environment::init(r.file, 1, 0);
        EXPECT_EQ(g_debug_lines.size(), r.reported ? 1 : 0);
        if (r.reported && !g_debug_lines.isEmpty()) {
            EXPECT_EQ(g_debug_lines.first(),
                      QStringLiteral("\"Cannot load ini file %1. Default settings will be set\"").arg(r.file));
        }
        EXPECT_EQ(r.probe(e), r.expected);
    }
}

TEST_F(SettingsTest, ValueConversions)
{
    struct Row { const char* name; QByteArray ini; std::function<QString(environment&)> probe; QString expected; };
    auto level = [](environment& e) { return QString::number(e.get_logger().level()); };
    auto port = [](environment& e) { return QString::number(e.http_port()); };
    auto del = [](environment& e) { return QString::number(e.get_dbman_settings().devices_del_granted); };
    auto quiet = [](environment& e) { return QString::number(e.is_quiet_mode()); };
    auto http = [](environment& e) { return text(e.get_http_server_settings()); };
    auto spectrum = [](environment& e) { return text(e.get_spectrum_settings()); };
    auto ul = [](environment& e) { return QString::number(e.get_dbman_settings().time_store_ul); };
    auto backup = [](environment& e) {
        const dbman_settings s = e.get_dbman_settings();
        return QStringLiteral("%1/%2").arg(s.backup_scheduled).arg(
            s.backup_schedule_time.isValid() ? s.backup_schedule_time.toString(QStringLiteral("hh:mm:ss")) : "invalid");
    };
    const std::vector<Row> rows = {
        {"log_level_lower_case_stays_debug", "[GENERAL_SETTINGS]\nLOG_LEVEL=info\n", level, "4"},
        {"log_level_off", "[GENERAL_SETTINGS]\nLOG_LEVEL=OFF\n", level, "0"},
        {"log_level_error", "[GENERAL_SETTINGS]\nLOG_LEVEL=ERROR\n", level, "1"},
        {"log_level_inform", "[GENERAL_SETTINGS]\nLOG_LEVEL=INFORM\n", level, "3"},
        {"log_level_mixed_case", "[GENERAL_SETTINGS]\nLOG_LEVEL=Warning\n", level, "4"},
        {"port_not_a_number", "[GENERAL_SETTINGS]\nHTTP_PORT=abc\n", port, "0"},
        {"port_empty", "[GENERAL_SETTINGS]\nHTTP_PORT=\n", port, "0"},
        {"del_yes", "[DBMAN]\nDEVICES_DEL_GRANTED=yes\n", del, "1"},
        {"del_False", "[DBMAN]\nDEVICES_DEL_GRANTED=False\n", del, "0"},
        {"del_zero", "[DBMAN]\nDEVICES_DEL_GRANTED=0\n", del, "0"},
        {"del_empty", "[DBMAN]\nDEVICES_DEL_GRANTED=\n", del, "0"},
        {"del_two", "[DBMAN]\nDEVICES_DEL_GRANTED=2\n", del, "1"},
        {"quiet_true", "[GENERAL_SETTINGS]\nQUIET_MODE=true\n", quiet, "1"},
        {"quiet_FALSE", "[GENERAL_SETTINGS]\nQUIET_MODE=FALSE\n", quiet, "0"},
        {"retention_fraction", "[DBMAN]\nTIME_STORE_UL=364.5\n", ul, "364.5"},
        {"retention_not_a_number_keeps_the_default", "[DBMAN]\nTIME_STORE_UL=abc\n", ul, "365"},
        {"backup_hh_mm", "[DBMAN]\nBACKUP_SCHEDULE_TIME=02:30\n", backup, "1/02:30:00"},
        {"backup_hh_mm_ss", "[DBMAN]\nBACKUP_SCHEDULE_TIME=02:30:15\n", backup, "1/02:30:15"},
        {"backup_out_of_range", "[DBMAN]\nBACKUP_SCHEDULE_TIME=25:00\n", backup, "1/invalid"},
        {"backup_words", "[DBMAN]\nBACKUP_SCHEDULE_TIME=noon\n", backup, "1/invalid"},
        {"backup_absent", "[DBMAN]\nTIME_STORE_UL=1\n", backup, "0/invalid"},
        {"unquoted_list_text_reads_empty", "[AMQP_SETTINGS]\nR_VHOST=a,b\n",
         [](environment& e) { return e.get_ampq_settings().vhost; }, ""},
        {"quoted_text_keeps_comma", "[AMQP_SETTINGS]\nR_VHOST=\"a,b\"\n",
         [](environment& e) { return e.get_ampq_settings().vhost; }, "a,b"},
        {"http_limits_zero_negative_or_words_keep_defaults",
         "[GENERAL_SETTINGS]\nHTTP_MAX_HEADER_SIZE=0\nHTTP_MAX_BODY_SIZE=-5\nHTTP_KEEP_ALIVE_TIMEOUT_MSEC=soon\n"
         "HTTP_HEAD_TIMEOUT_MSEC=0\nHTTP_MAX_CONNECTIONS=-1\nHTTP_MAX_CONNECTIONS_PER_ADDRESS=many\n"
         "HTTP_BODY_TIMEOUT_MSEC=0\nHTTP_BODY_MIN_BYTES_PER_SEC=-1\nHTTP_MAX_BUFFERED_BODIES_SIZE=lots\n"
         "HTTP_SMALL_BODIES_ROOM=-3\nHTTP_MAX_UNSENT_REPLY_BYTES=none\nHTTP_SMALL_BODY_TIMEOUT_MSEC=0\n"
         "HTTP_REPLY_TIMEOUT_MSEC=-1\nHTTP_REPLY_MIN_BYTES_PER_SEC=slow\n",
         http, "header=81920 body=67108864 idle=60000 head=20000 conns=0 per_address=64 body_time=30000 rate=16384 bodies=268435456 small=0 unsent=536870912/134217728 small_body_time=10000 reply=16384@30000"},
        {"http_limits_in_other_section_are_not_read", "[DBMAN]\nHTTP_MAX_BODY_SIZE=10\n", http,
         "header=81920 body=67108864 idle=60000 head=20000 conns=0 per_address=64 body_time=30000 rate=16384 bodies=268435456 small=0 unsent=536870912/134217728 small_body_time=10000 reply=16384@30000"},
        {"spectrum_caps_zero_negative_or_words_keep_defaults",
         "[SPECTRUM_SETTINGS]\nMAX_CONNECTIONS=0\nMAX_CONNECTIONS_PER_ADDRESS=-2\n", spectrum,
         "port=4001 cert= key= conns=0 per_address=64"},
        {"spectrum_caps_words", "[SPECTRUM_SETTINGS]\nMAX_CONNECTIONS=lots\nMAX_CONNECTIONS_PER_ADDRESS=\n", spectrum,
         "port=4001 cert= key= conns=0 per_address=64"},
        {"spectrum_caps_are_read_from_their_section_only",
         "[GENERAL_SETTINGS]\nMAX_CONNECTIONS=7\n[SPECTRUM_SETTINGS]\nMAX_CONNECTIONS_PER_ADDRESS=3\n", spectrum,
         "port=4001 cert= key= conns=0 per_address=3"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.probe(load(r.ini)).toStdString(), r.expected.toStdString());
    }
}

TEST_F(SettingsTest, RetentionThatIsNotANumberKeepsTheDefaultWithAWarning)
{
    struct Row {
        const char* name;
        QByteArray value; // as written in the file
        double expected;
        bool warned;
    };
    const Row rows[] = {
        {"decimal comma", "0,5", 365, true},
        {"unit suffix", "365d", 365, true},
        {"empty", "", 365, true},
        {"words", "forever", 365, true},
        {"explicit zero", "0", 0, false},
        {"negative", "-1", -1, false},
        {"fraction", "0.5", 0.5, false},
        {"blanks around", " 30 ", 30, false},
    };
    const char* const keys[] = {"TIME_STORE_UL", "TIME_STORE_ULAPP", "TIME_STORE_DLAPP", "TIME_STORE_STAT",
                                "TIME_STORE_STATION_STATS", "TIME_STORE_STATION_HISTORY"};
    const QString log_path = dir_.filePath(QStringLiteral("main.log"));
    int files = 0;
    for (const Row& r : rows) {
        for (const char* key : keys) {
            SCOPED_TRACE(std::string(r.name) + " in " + key);
            QFile::remove(log_path);
            // A file of its own each time: Qt's settings class caches files by name and time.
            const QString ini = write_ini(QStringLiteral("retention_%1.ini").arg(++files),
                                          "[GENERAL_SETTINGS]\nLOG_FILE_PATH=" + log_path.toUtf8() + "\n[DBMAN]\n" +
                                              key + "=" + r.value + "\nTIME_STORE_UL_ACCELERATION=x\n");
            environment& e = *environment::init(ini, 1, 0);
            const dbman_settings d = e.get_dbman_settings();
            const double ages[] = {d.time_store_ul, d.time_store_ulapp, d.time_store_dlapp, d.time_store_stat,
                                   d.time_store_station_stats, d.time_store_station_history};
            for (size_t i = 0; i < std::size(keys); ++i)
                EXPECT_EQ(ages[i], keys[i] == key ? r.expected : 365) << keys[i];
            // An acceleration that is no number still reads as 0: it only stops the shrinking.
            EXPECT_EQ(d.time_store_ul_acceleration, 0);

            QStringList lines;
            for (const QByteArray& l : read_file(log_path).split('\n'))
                if (l.contains(" Warning "))
                    lines << QString::fromUtf8(l.trimmed());
            if (!r.warned) {
                EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
                continue;
            }
            ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
            EXPECT_TRUE(lines[0].endsWith(QStringLiteral(": Settings: DBMAN/%1 = \"%2\" is not a number of days; "
                                                         "the default 365 is kept")
                                              .arg(QLatin1String(key), QString::fromUtf8(r.value).trimmed())))
                << lines[0].toStdString();
        }
    }
}

TEST_F(SettingsTest, QueueBinds)
{
    struct Row { const char* name; QByteArray ini; int instance; std::function<ampq_api_settings(environment&)> get; QString expected; };
    auto amqp = [](environment& e) { return e.get_ampq_settings(); };
    auto sec = [](environment& e) { return e.get_sec_api_ampq_settings(); };
    const std::vector<Row> rows = {
        {"absent_binds_the_exchange_with_empty_key", "[AMQP_SETTINGS]\nR_LOGIN=x\n", 0, amqp,
         "(messages|)"},
        {"quoted_example", "[AMQP_SETTINGS]\nR_EXCHANGE=ex\nR_QUEUE_BIND=\"amq.topic:a.#,b.#,,x:y:z\"\n", 0, amqp,
         "(amq.topic|a.#) (ex|b.#) (ex|) (x|z)"},
        {"unquoted_example_is_joined_back", "[AMQP_SETTINGS]\nR_EXCHANGE=ex\nR_QUEUE_BIND=amq.topic:a.#,b.#,,x:y:z\n", 0,
         amqp, "(amq.topic|a.#) (ex|b.#) (ex|) (x|z)"},
        {"single_key", "[AMQP_SETTINGS]\nR_EXCHANGE=ex\nR_QUEUE_BIND=a.#\n", 0, amqp, "(ex|a.#)"},
        {"empty_value", "[AMQP_SETTINGS]\nR_EXCHANGE=ex\nR_QUEUE_BIND=\n", 0, amqp, "(ex|)"},
        {"colon_only", "[AMQP_SETTINGS]\nR_QUEUE_BIND=:\n", 0, amqp, "(|)"},
        {"bind_uses_exchange_as_read", "[AMQP_SETTINGS]\nR_EXCHANGE=\nR_QUEUE_BIND=k\n", 0, amqp, "(|k)"},
        {"secondary_defaults_on_instance_2", "", 2, sec,
         "(kaldri.api|cmd.in.ostrel_secondary) (kaldri.api|cmd.in.instance.2)"},
        {"secondary_bind_from_file_keeps_placeholder", "[SECONDARY_API_AMQP_SETTINGS]\nR_QUEUE_BIND=cmd.%1\n", 2,
         sec, "(kaldri.api|cmd.%1)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        environment& e = load(r.ini, 3, r.instance);
        EXPECT_EQ(binds_text(r.get(e).binds).toStdString(), r.expected.toStdString());
    }

    environment& e = load("", 3, 2);
    EXPECT_EQ(text(e.get_sec_api_ampq_settings()).toStdString(),
              ("login=" + kBuiltInUrl + " vhost=/api exchange=kaldri.api queue=listen_sec.2 "
               "binds=[(kaldri.api|cmd.in.ostrel_secondary) (kaldri.api|cmd.in.instance.2)] "
               "durable=0 secondary=1 enabled=0").toStdString());
}

TEST_F(SettingsTest, StationLinkPrefetch)
{
    // The broker takes a 16-bit count, and 0 would mean no window at all.
    struct Row { const char* name; QByteArray ini; int expected; };
    const Row rows[] = {
        {"absent", "[AMQP_SETTINGS]\nR_LOGIN=x\n", 20000},
        {"set", "[AMQP_SETTINGS]\nPREFETCH=5000\n", 5000},
        {"zero_is_one", "[AMQP_SETTINGS]\nPREFETCH=0\n", 1},
        {"negative_is_one", "[AMQP_SETTINGS]\nPREFETCH=-3\n", 1},
        {"above_16_bits_is_the_largest", "[AMQP_SETTINGS]\nPREFETCH=70000\n", 65535},
        {"not_a_number_is_the_default", "[AMQP_SETTINGS]\nPREFETCH=many\n", 20000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(load(r.ini).get_ampq_settings().prefetch, r.expected);
    }
}

TEST_F(SettingsTest, GuestQueuesPerKey)
{
    // A bound of 0 would refuse every guest queue: it keeps the default like any other limit.
    struct Row {
        const char* name;
        QByteArray ini;
        std::function<ampq_api_settings(environment&)> get;
        int expected;
    };
    const auto main_api = [](environment& e) { return e.get_api_ampq_settings(); };
    const Row rows[] = {
        {"absent", "[API_AMQP_SETTINGS]\nR_EXCHANGE=x\n", main_api, 16},
        {"set", "[API_AMQP_SETTINGS]\nGUEST_QUEUES_PER_KEY=4\n", main_api, 4},
        {"zero_keeps_the_default", "[API_AMQP_SETTINGS]\nGUEST_QUEUES_PER_KEY=0\n", main_api, 16},
        {"negative_keeps_the_default", "[API_AMQP_SETTINGS]\nGUEST_QUEUES_PER_KEY=-2\n", main_api, 16},
        {"not_a_number_keeps_the_default", "[API_AMQP_SETTINGS]\nGUEST_QUEUES_PER_KEY=many\n", main_api, 16},
        {"each_api_section_its_own",
         "[API_AMQP_SETTINGS]\nGUEST_QUEUES_PER_KEY=4\n[PRIVATE_API_AMQP_SETTINGS]\nGUEST_QUEUES_PER_KEY=50\n",
         [](environment& e) { return e.get_private_api_ampq_settings(); }, 50},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A file of its own per row: files of one size written within a second would be read
        // from the settings class's cache.
        environment& e = *environment::init(write_ini(QString::fromLatin1(r.name) + ".ini", r.ini), 1, 0);
        EXPECT_EQ(r.get(e).guest_queues_per_key, r.expected);
    }
}

TEST_F(SettingsTest, CommandThreadsPerClient)
{
    struct Row { const char* name; QByteArray ini; int expected; };
    const Row rows[] = {
        {"absent_is_half_the_pool", "[GENERAL_SETTINGS]\nLOG_LEVEL=DEBUG\n", 2},
        {"set", "[GENERAL_SETTINGS]\nCOMMAND_THREADS_PER_CLIENT=1\n", 1},
        {"zero_keeps_the_default", "[GENERAL_SETTINGS]\nCOMMAND_THREADS_PER_CLIENT=0\n", 2},
        {"negative_keeps_the_default", "[GENERAL_SETTINGS]\nCOMMAND_THREADS_PER_CLIENT=-1\n", 2},
        {"words_keep_the_default", "[GENERAL_SETTINGS]\nCOMMAND_THREADS_PER_CLIENT=half\n", 2},
        {"other_section_is_not_read", "[API_AMQP_SETTINGS]\nCOMMAND_THREADS_PER_CLIENT=4\n", 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        environment& e = *environment::init(write_ini(QString::fromLatin1(r.name) + ".ini", r.ini), 1, 0);
        EXPECT_EQ(e.command_threads_per_client(), r.expected);
    }
}

TEST_F(SettingsTest, CommandWaitingPerClient)
{
    struct Row { const char* name; QByteArray ini; int expected; };
    const Row rows[] = {
        {"absent", "[GENERAL_SETTINGS]\nLOG_LEVEL=DEBUG\n", 1000},
        {"set", "[GENERAL_SETTINGS]\nCOMMAND_WAITING_PER_CLIENT=50\n", 50},
        {"zero_keeps_the_default", "[GENERAL_SETTINGS]\nCOMMAND_WAITING_PER_CLIENT=0\n", 1000},
        {"words_keep_the_default", "[GENERAL_SETTINGS]\nCOMMAND_WAITING_PER_CLIENT=many\n", 1000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        environment& e = *environment::init(write_ini(QString::fromLatin1(r.name) + "_waiting.ini", r.ini), 1, 0);
        EXPECT_EQ(e.command_waiting_per_client(), r.expected);
    }
}

TEST_F(SettingsTest, CommandsWaitingOfAllClients)
{
    struct Row { const char* name; QByteArray ini; int commands; int bytes; };
    const Row rows[] = {
        {"absent", "[GENERAL_SETTINGS]\nLOG_LEVEL=DEBUG\n", 10000, 67108864},
        {"set", "[GENERAL_SETTINGS]\nCOMMAND_WAITING_TOTAL=500\nCOMMAND_WAITING_TOTAL_BYTES=1048576\n", 500, 1048576},
        {"zero_keeps_the_default", "[GENERAL_SETTINGS]\nCOMMAND_WAITING_TOTAL=0\nCOMMAND_WAITING_TOTAL_BYTES=0\n",
         10000, 67108864},
        {"words_keep_the_default", "[GENERAL_SETTINGS]\nCOMMAND_WAITING_TOTAL=all\nCOMMAND_WAITING_TOTAL_BYTES=lots\n",
         10000, 67108864},
        {"other_section_is_not_read", "[API_AMQP_SETTINGS]\nCOMMAND_WAITING_TOTAL=5\n", 10000, 67108864},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        environment& e = *environment::init(write_ini(QString::fromLatin1(r.name) + "_all_waiting.ini", r.ini), 1, 0);
        EXPECT_EQ(e.command_waiting_total(), r.commands);
        EXPECT_EQ(e.command_waiting_total_bytes(), r.bytes);
    }
}

TEST_F(SettingsTest, LargestPublishedMessageIsSetForTheProcessWhenInstalled)
{
    struct Row { const char* name; QByteArray ini; qint64 expected; };
    const Row rows[] = {
        {"set", "[GENERAL_SETTINGS]\nMAX_MESSAGE_BYTES=1048576\n", 1048576},
        {"zero_keeps_the_default", "[GENERAL_SETTINGS]\nMAX_MESSAGE_BYTES=0\n", 134217728},
        {"negative_keeps_the_default", "[GENERAL_SETTINGS]\nMAX_MESSAGE_BYTES=-1\n", 134217728},
        {"words_keep_the_default", "[GENERAL_SETTINGS]\nMAX_MESSAGE_BYTES=big\n", 134217728},
        {"other_section_is_not_read", "[AMQP_SETTINGS]\nMAX_MESSAGE_BYTES=1024\n", 134217728},
        {"absent_is_the_brokers_default", "[GENERAL_SETTINGS]\nLOG_LEVEL=DEBUG\n", 134217728},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        tarvex::set_max_message_bytes(7);
        // A file of its own per row: files of one size written within a second would be read
        // from the settings class's cache.
        environment::init(write_ini(QString::fromLatin1(r.name) + ".ini", r.ini), 1, 0);
        EXPECT_EQ(tarvex::max_message_bytes(), r.expected);
    }
}

TEST_F(SettingsTest, InstancePairIsCheckedAtStart)
{
    struct Row { const char* name; int count; int id; QByteArray ini; bool valid; int final_count; int final_id; };
    const Row rows[] = {
        {"single_instance", 1, 0, "", true, 1, 0},
        {"last_of_three", 3, 2, "", true, 3, 2},
        {"count_zero", 0, 0, "", false, 0, 0},
        {"count_negative", -2, 0, "", false, -2, 0},
        {"id_equal_to_count", 2, 2, "", false, 2, 2},
        {"id_negative", 2, -1, "", false, 2, -1},
        {"file_replaces_command_line", 1, 0, "[GENERAL_SETTINGS]\nINSTANCE_NUM=3\nINSTANCE_ID=2\n", true, 3, 2},
        {"file_count_only", 1, 0, "[GENERAL_SETTINGS]\nINSTANCE_NUM=3\n", true, 3, 0},
        {"file_id_out_of_range", 1, 0, "[GENERAL_SETTINGS]\nINSTANCE_NUM=3\nINSTANCE_ID=5\n", false, 3, 5},
        {"file_count_not_a_number", 2, 0, "[GENERAL_SETTINGS]\nINSTANCE_NUM=abc\n", false, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        bool threw = false;
        try {
            load(r.ini, r.count, r.id);
        } catch (const invalid_instance_settings& e) {
            threw = true;
            EXPECT_FALSE(QString::fromStdString(e.what()).isEmpty());
        }
        EXPECT_EQ(threw, !r.valid);
        // Installed either way, so the failure can go to the main log.
        ASSERT_NE(environment::instance(), nullptr);
        EXPECT_EQ(environment::instance()->instances_num(), r.final_count);
        EXPECT_EQ(environment::instance()->instance_id(), r.final_id);
    }
}

TEST_F(SettingsTest, WriteBackRoundTrip)
{
    const QString path = write_ini("wb.ini",
                                   "[GENERAL_SETTINGS]\nHTTP_PORT=8000\n\n[DBMAN]\nMAX_MAPPED_DEV_TO_SAVE=7\n"
                                   "TIME_STORE_UL_ACCELERATION=1\n\n[SQLITE_CONNECTION]\nDB_PATH=x.db\n");
    environment& e = *environment::init(path, 1, 0);
    dbman_settings s = e.get_dbman_settings();
    s.time_store_ul = 364.5;
    s.time_store_ul_acceleration = 0; // zero: not written, the file's value stays
    s.time_store_ulapp_acceleration = 0.25;
    s.time_store_stat = -1;
    s.clean_and_backup_period_sec = 60;
    s.backup_scheduled = true;
    s.backup_schedule_time = QTime(2, 30, 45);
    s.max_mapped_dev_to_save = 99;  // never written
    s.devices_del_granted = true;    // never written
    e.set_dbman_settings(s);

    const QString file = QString::fromUtf8(read_file(path)); // on disk at once
    struct Row { const char* line; bool present; };
    const Row rows[] = {
        {"TIME_STORE_UL=364.5", true},
        {"TIME_STORE_ULAPP=365", true},
        {"TIME_STORE_DLAPP=365", true},
        {"TIME_STORE_STAT=-1", true},
        {"TIME_STORE_STATION_STATS=365", true},
        {"TIME_STORE_STATION_HISTORY=365", true},
        {"TIME_STORE_UL_ACCELERATION=1", true},
        {"TIME_STORE_ULAPP_ACCELERATION=0.25", true},
        {"TIME_STORE_DLAPP_ACCELERATION", false},
        {"CLEAN_AND_BACKUP_PERIOD_SEC=60", true},
        {"BACKUP_SCHEDULE_TIME=02:30\n", true},
        {"MAX_MAPPED_DEV_TO_SAVE=7", true},
        {"MAX_MAPPED_DEV_LIVE_TIME_MSEC", false},
        {"DEVICES_DEL_GRANTED", false},
        {"DB_PATH=x.db", true},
        {"HTTP_PORT=8000", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(file.contains(QLatin1String(r.line)), r.present) << file.toStdString();
    }

    // The next read, in this object and in a fresh one, sees what was written.
    const QString expected = "ul=364.5/1 ulapp=365/0.25 dlapp=365/0 stat=-1 st_stats=365 st_hist=365 "
                             "period=60 backup=1/02:30:00 max_dev=7 live=2000 del=0";
    EXPECT_EQ(text(e.get_dbman_settings()).toStdString(), expected.toStdString());
    EXPECT_EQ(text(environment::init(path, 1, 0)->get_dbman_settings()).toStdString(), expected.toStdString());
}

TEST_F(SettingsTest, WriteBackCreatesMissingFileAndSkipsUnscheduledBackup)
{
    const QString path = dir_.filePath("new.ini");
    environment& e = *environment::init(path, 1, 0);
    dbman_settings s = e.get_dbman_settings();
    ASSERT_FALSE(s.backup_scheduled);
    e.set_dbman_settings(s);
    const QString file = QString::fromUtf8(read_file(path));
    EXPECT_TRUE(file.contains(QLatin1String("[DBMAN]")));
    EXPECT_TRUE(file.contains(QLatin1String("TIME_STORE_UL=365")));
    EXPECT_FALSE(file.contains(QLatin1String("BACKUP_SCHEDULE_TIME")));
    EXPECT_FALSE(file.contains(QLatin1String("ACCELERATION")));
    EXPECT_FALSE(e.get_dbman_settings().backup_scheduled);
}

TEST_F(SettingsTest, GettersAndWriteBackFromManyThreads)
{
    environment& e = *environment::init(write_ini("mt.ini", "[DBMAN]\nTIME_STORE_UL=100\n"), 1, 0);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&e, &bad, t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0) {
                    dbman_settings s = e.get_dbman_settings();
                    s.time_store_ul = 100 + (i % 2);
                    e.set_dbman_settings(s);
                } else {
                    const double ul = e.get_dbman_settings().time_store_ul;
                    if (ul != 100 && ul != 101)
                        ++bad;
                    if (e.get_api_ampq_settings().queue_name != QLatin1String("listen"))
                        ++bad;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(SettingsVersion, VersionAndBuildDate)
{
    EXPECT_EQ(environment::version(), QStringLiteral("2.7.9"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Z][a-z]{2} [ 1-3][0-9] \\d{4}$"))
                    .match(environment::comp_time())
                    .hasMatch())
        << environment::comp_time().toStdString();
}

TEST_F(SettingsTest, TokenSignKeyIsTheSitesOwnOnlyWhenConfigured)
{
    struct Row {
        const char* name;
        QByteArray ini;
        bool secret;
    };
    // Each row's file differs in size: the settings store takes a rewritten file of the same
    // size and second for the one it has read.
    const Row rows[] = {
        {"absent", "[GENERAL_SETTINGS]\nHTTP_REQUIRE_TOKEN=true\n", false},
        {"empty", "[GENERAL_SETTINGS]\nHTTP_TOKEN_SIGN_KEY=\n", false},
        {"the built-in key", "[GENERAL_SETTINGS]\nHTTP_TOKEN_SIGN_KEY=" + QByteArray(http_api_settings::kBuiltInSignKey) + "\n",
         false},
        {"a key of the site", "[GENERAL_SETTINGS]\nHTTP_TOKEN_SIGN_KEY=the key of this site\n", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(load(r.ini).get_http_api_settings().signKeyIsSecret(), r.secret);
    }
}

TEST_F(SettingsTest, BrokerRepliesNotWrittenAndGuestQueueBytes)
{
    struct Row { const char* name; QByteArray ini; int per_client; int total; int guest_bytes; };
    const Row rows[] = {
        {"absent_leaves_the_defaults", "[GENERAL_SETTINGS]\nLOG_LEVEL=DEBUG\n", 0, 0, 268435456},
        {"set",
         "[GENERAL_SETTINGS]\nBROKER_REPLIES_PER_CLIENT_BYTES=1048576\nBROKER_REPLIES_TOTAL_BYTES=4194304\n"
         "[API_AMQP_SETTINGS]\nGUEST_QUEUE_MAX_BYTES=65536\n",
         1048576, 4194304, 65536},
        {"zero_and_words_leave_the_defaults",
         "[GENERAL_SETTINGS]\nBROKER_REPLIES_PER_CLIENT_BYTES=0\nBROKER_REPLIES_TOTAL_BYTES=lots\n"
         "[API_AMQP_SETTINGS]\nGUEST_QUEUE_MAX_BYTES=-1\n",
         0, 0, 268435456},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        environment& e = *environment::init(write_ini(QString::fromLatin1(r.name) + "_replies.ini", r.ini), 1, 0);
        EXPECT_EQ(e.broker_replies_per_client_bytes(), r.per_client);
        EXPECT_EQ(e.broker_replies_total_bytes(), r.total);
        EXPECT_EQ(e.get_api_ampq_settings().guest_queue_max_bytes, r.guest_bytes);
    }
}
