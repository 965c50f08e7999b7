#pragma once
// The settings object: the one owner of the INI settings file for the whole process.
// It builds the two logs, keeps the values fixed at start-up (instance count and number,
// HTTP port, initial time-sync lock) and hands every other group of settings out as a
// fresh record read from the file at each call. One non-recursive mutex serialises every
// use of the settings store (reads, the DBMAN write-back, and the storage-plugin loading
// of create_database), so no getter may be called while it is held.
#include "logger.h"
#include "settings_records.h"

#include <QSettings>
#include <QString>
#include <memory>
#include <mutex>
#include <stdexcept>

class IDatabase;
class IDatabaseFactory;

// Thrown by environment::init when the instance count is below 1 or the instance number
// lies outside 0..count-1 (from the command line or INSTANCE_NUM / INSTANCE_ID). The new
// settings object is installed before the throw, so the caller can still write
// "Critical error: ..." to the main log; the server must not start.
class invalid_instance_settings : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class environment {
public:
    // Built-in broker URL: the default R_LOGIN of API_AMQP_SETTINGS and
    // SECONDARY_API_AMQP_SETTINGS, a broker on this host with RabbitMQ's loopback-only
    // default account. Operators override it with R_LOGIN.
    static const char* const default_api_broker_url;
    // The routing key that reaches instance `instance` alone: the secondary API connection's
    // queue is bound to it by default ("cmd.in.instance.N").
    static QString instance_routing_key(int instance);

    // Creates the settings object from the INI file `file` (missing file: all defaults),
    // installs it as the process-wide instance and destroys the previous one. INSTANCE_NUM
    // and INSTANCE_ID of GENERAL_SETTINGS replace the two numbers given here; its
    // MAX_MESSAGE_BYTES becomes the process's largest published message (message_size_limit.h).
    // Throws invalid_instance_settings (after installing) for an unusable instance pair.
    static environment* init(const QString& file, int instances_num, int instance_id);
    // The installed instance; null before init.
    static environment* instance();

    ~environment();
    environment(const environment&) = delete;
    environment& operator=(const environment&) = delete;

    // Fixed at construction; no locking.
    int instances_num() const { return instances_num_; }
    int instance_id() const { return instance_id_; }
    int http_port() const { return http_port_; }
    bool time_sync_locked() const { return time_sync_locked_; }

    static QString version();   // "2.7.9"
    static QString comp_time(); // build date, "Mmm dd yyyy" (day right-aligned in two)

    // LOG_MAX_BYTES and LOG_FILES_KEPT: the size at which each log moves to a fresh file (0:
    // never) and how many full files are kept beside it (logger::set_rotation).
    static constexpr int kDefaultLogMaxBytes = 100 * 1024 * 1024;
    static constexpr int kDefaultLogFilesKept = 4;
    // Items of one client's writes in line: a hundred arrays of a thousand devices, three of the
    // largest write.
    static constexpr int kDefaultCommandWaitingItemsPerClient = 100000;

    logger& get_logger() { return *main_log_; }
    logger& get_vantrilogger() { return *vantri_log_; }

    // Each getter reads its section afresh under the mutex.
    ampq_api_settings get_ampq_settings();
    ampq_api_settings get_api_ampq_settings();
    ampq_api_settings get_sec_api_ampq_settings();
    ampq_api_settings get_private_api_ampq_settings();
    ampq_api_settings get_caller_ampq_settings();
    ampq_publisher_settings get_publisher_ampq_settings();
    dbman_settings get_dbman_settings();
    // Writes the DBMAN retention keys back to the file (at once).
    void set_dbman_settings(const dbman_settings& s);
    spectrum_settings get_spectrum_settings();
    http_server_settings get_http_server_settings();
    http_api_settings get_http_api_settings();
    bool is_quiet_mode();
    // COMMAND_THREADS_PER_CLIENT: command-pool threads one client's commands may hold at once
    // (fair_pool.h); a value that is not a positive number keeps the default, 2 of the 4.
    int command_threads_per_client();
    // COMMAND_WAITING_PER_CLIENT: one client's commands that may wait for the command pool
    // (fair_pool.h); a value that is not a positive number keeps the default, 1000.
    int command_waiting_per_client();
    // COMMAND_WAITING_ITEMS_PER_CLIENT: the items (devices, stations, relations, messages) one
    // client's writes in line may write (client_write_line.h); a value that is not a positive
    // number keeps the default, 100000.
    int command_waiting_items_per_client();
    // COMMAND_WAITING_TOTAL and COMMAND_WAITING_TOTAL_BYTES: the commands of all clients that
    // may wait for the command pool, and their bytes (fair_pool.h); a value that is not a
    // positive number keeps the default, 10000 and 67108864.
    int command_waiting_total();
    int command_waiting_total_bytes();
    // BROKER_REPLIES_PER_CLIENT_BYTES and BROKER_REPLIES_TOTAL_BYTES: the bytes of broker replies
    // made and not written yet that one client (while another holds) and all clients may hold
    // (unwritten_replies.h); 0 when the value is not a positive number (the default then applies).
    int broker_replies_per_client_bytes();
    int broker_replies_total_bytes();

    // Loads the storage plugin once and returns a new storage instance on every call.
    // Defined with the plugin loading (core/plugin_loading.cpp), not here. It runs under
    // `mutex_`, reads PLUGIN / PLUGIN_PATH from `settings_`, and caches the factory with
    //     factory_.ptr = f; factory_.destroy = [](IDatabaseFactory* p) { delete p; };
    // so that this object deletes it (through its virtual destructor) without needing the
    // complete type here.
    std::shared_ptr<IDatabase> create_database();

private:
    environment(const QString& file, int instances_num, int instance_id);
    // A positive number of [GENERAL_SETTINGS], read afresh under the mutex; `def` otherwise.
    int general_limit(const char* key, int def);
    QString check_instances() const;

    // Owns the cached plugin factory through a deleter set by the plugin loading.
    struct factory_holder {
        IDatabaseFactory* ptr = nullptr;
        void (*destroy)(IDatabaseFactory*) = nullptr;
        ~factory_holder()
        {
            if (ptr && destroy)
                destroy(ptr);
        }
    };

    // Declaration order gives the destruction order: settings store first (pending writes
    // reach the file), then the mutex, the factory, the radio-protocol log, the main log.
    std::unique_ptr<logger> main_log_;
    std::unique_ptr<logger> vantri_log_;
    factory_holder factory_;
    std::mutex mutex_; // pthread-based, so thread checkers see the ordering it gives
    QSettings settings_;
    int instances_num_;
    int instance_id_;
    int http_port_ = 8000;
    bool time_sync_locked_ = false;
    qint64 max_message_bytes_ = 0;
};
