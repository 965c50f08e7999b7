#pragma once
// TARVEX: the composition root. Its constructor is the whole start-up: storage through the
// plugin, the persistent state, every long-lived component, the worker threads and the
// connections between them, then the downlinks that storage still holds. It owns every
// long-lived object except the settings object.
//
// Threads: the main thread runs the radio engine, the station codec, the station consumer
// and publisher, the caller integration and the spectrum relay; the storage thread runs the
// storage manager; the device-publisher thread runs the device publisher when one is
// configured; the HTTP thread runs the HTTP server with every request of the HTTP API.
// Teardown (finish(), else the destructor): the commands taken before the stop end and are
// answered, the engine hands its pending batches to storage, then each worker thread is asked
// to quit after the work already queued to it and is waited for; objects that lived in a worker
// thread are handed back to the main thread from inside that thread before it ends, so nothing
// is destroyed while its thread still runs.
#include <QObject>
#include <QThread>
#include <memory>
#include <mutex>

#include "shard.h"

class IDatabase;
class rabbit_man_ul;
class rabbit_man_dl;
class DBMan;
class JSONMan;
class caller;
class rabbit_device_publisher;
class VantriMan;
class EngineApi;
class rabbit_api_man;
class instance_changes;
class WebSocketSsl_server;
struct relay_admission;
struct command_services;
namespace tarvex::http {
class HttpApi;
class HttpServer;
}

class TARVEX : public QObject {
    Q_OBJECT
public:
    TARVEX();
    ~TARVEX() override;

    // The radio engine, as the command APIs and the HTTP routers will take it.
    std::shared_ptr<VantriMan> engine() const { return vantri_man; }

    // The process's status for a stop: 0 when storage took every change, kWritesLostStatus
    // when it still refused some as its thread ended (each named in an Error line).
    static constexpr int kWritesLostStatus = 2;
    // Teardown's first half, after the event loop ended: returns the stop's status.
    int finish();

public slots:
    // First step of shutdown, called in the main thread: the station consumer and the command
    // API's consumers stop taking messages at once (what arrives stays unacknowledged on the
    // broker, for another instance or the next start), and HTTP requests are answered 503
    // "stopping". The worker threads keep running until teardown has handed them the engine's
    // last batches; then they are asked to quit and waited for.
    void stop();

private:
    void loadAndBuildEngine();
    void startStorageManager();
    void buildStationLink();
    void startDevicePublisher();
    // With several instances: how they tell each other of the writes they all hold.
    void buildInstanceChanges();
    // What every command is built from, the same for both APIs.
    command_services commandServices() const;
    void buildCommandApis();
    void buildIntegrations();
    void startHttpApi();
    void connectComponents();
    void sendStoredDownlinks();
    void startSpectrumRelay();
    // The spectrum relay's rules: the HTTP API's tokens, the engine's stations.
    relay_admission spectrumAdmission() const;

    // Asks `thread` to quit once it has worked what is already queued to it, after moving
    // `resident` (an object living there) back to the calling thread under `handover`.
    static void quitAfterQueuedWork(QThread* thread, QObject* resident, std::mutex& handover);
    // Deletes the HTTP server in its thread (with its connections and requests), then ends it.
    void finishHttpThread();
    void finishWorkerThreads();
    // Lets the commands still running on the pool end and send their replies, so nothing they
    // hold is released on a pool thread.
    void finishRunningCommands();

    // Which devices this instance serves, read once from the settings for everyone.
    Shard shard;
    // Members in start-up order; destruction runs in reverse.
    std::unique_ptr<QThread> storage_thread;
    std::unique_ptr<QThread> dev_publisher_thread; // only with a device publisher
    std::unique_ptr<QThread> http_thread;
    std::unique_ptr<rabbit_man_ul> ul_consumer;
    std::unique_ptr<rabbit_man_dl> dl_publisher;
    std::shared_ptr<DBMan> dbman;
    std::unique_ptr<JSONMan> json_man;
    std::unique_ptr<rabbit_api_man> main_api;
    std::unique_ptr<rabbit_api_man> secondary_api; // SECONDARY_API_AMQP_SETTINGS ENABLE
    std::unique_ptr<rabbit_api_man> private_api;   // PRIVATE_API_AMQP_SETTINGS R_LOGIN set
    caller* caller_integration = nullptr; // child of the root, when configured
    std::shared_ptr<rabbit_device_publisher> dev_publisher; // empty when not configured
    std::shared_ptr<VantriMan> vantri_man;
    std::shared_ptr<EngineApi> engine_door; // over vantri_man, for the command APIs
    std::unique_ptr<instance_changes> other_instances; // with several instances only
    std::unique_ptr<tarvex::http::HttpApi> http_api; // outlives the HTTP thread
    tarvex::http::HttpServer* http_server = nullptr;  // lives in the HTTP thread, deleted there
    std::unique_ptr<WebSocketSsl_server> spectrum_relay; // child of the root, when CERT_PATH is set
    std::shared_ptr<IDatabase> first_db; // start-up loads only, then idle

    bool stopping = false;
    bool threads_finished = false;
    // Taken by a worker thread as it hands its resident back and by this thread after the
    // worker ended: Qt's own wait for a thread's end is a lock the race checker cannot see.
    std::mutex resident_handover;
};
