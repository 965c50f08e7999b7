#include "tarvex.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <list>
#include <optional>

#include "environment.h"
#include "exceptions.h"
#include "fair_pool.h"
#include "logger.h"
#include "meta_types.h"
#include "promise_thread.h"
#include "queued_call.h"
#include "queued_connection.h"

#include "client_model.h"
#include "ibs_repository.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "idlapp_repository.h"
#include "iserver_state_repository.h"
#include "signal_payloads.h"

#include "caller.h"
#include "instance_changes.h"
#include "json_man.h"
#include "rabbit_api_man.h"
#include "rabbit_device_publisher.h"
#include "rabbit_man_dl.h"
#include "rabbit_man_ul.h"
#include "unwritten_replies.h"

#include "client_write_line.h"
#include "command_table.h"
#include "http_api.h"
#include "http_server.h"

#include "dbman.h"
#include "storage_inbox.h"
#include "engine_access.h"
#include "vantri_man.h"
#include "vantri_man_door.h"
#include "websocketssl_server.h"

namespace {

// The scope of the start-up loads and of the storage manager: the administrator sees all.
QList<client_model> admin_scope()
{
    client_model admin;
    admin.apikey = QStringLiteral("admin");
    admin.id = 1;
    admin.role = client_model::admin;
    return {admin};
}

environment& settings()
{
    return *environment::instance();
}

// What the start-up reads from storage for the engine; released once the engine is built.
struct stored_state {
    QList<QString> admin_api_keys;
    dev_clients_t keys_to_stations;
    dev_clients_t keys_to_devices;
    std::list<dlapp_model> queued_downlinks;
    std::list<vantri_dev_model> devices;
    std::list<bs_model> stations;
    std::optional<bool> time_sync_locked; // none: never stored
};

stored_state load_stored_state(IDatabase& db)
{
    stored_state s;
    s.admin_api_keys = db.CreateClientRepository()->ListOfAdminApiKeys();
    s.keys_to_stations = db.CreateClientRepository()->GetAllApiKeysAndStations();
    s.keys_to_devices = db.CreateClientRepository()->GetAllApiKeysAndDevices();
    s.queued_downlinks = db.CreateDlappRepository(admin_scope())->GetAllQueuedMessages();
    s.devices = db.CreateDevRepository(admin_scope())->GetAllDevices();
    s.stations = db.CreateBSRepository(admin_scope())->GetAllStations();
    s.time_sync_locked = db.CreateServerStateRepository()->TimeSyncLocked();
    log_operator(_logger(), DEBUG) << "Loaded " << static_cast<int>(s.devices.size()) << " devices, "
                                   << static_cast<int>(s.stations.size()) << " stations, "
                                   << static_cast<int>(s.queued_downlinks.size()) << " queued downlinks";
    return s;
}

} // namespace

TARVEX::TARVEX()
{
    environment& env = settings();
    shard = Shard{env.instances_num(), env.instance_id()};
    tarvex::register_meta_types();
    log_operator(_logger(), DEBUG) << "TARVEX Ver. " << environment::version() << " " << environment::comp_time();

    try {
        first_db = env.create_database();
        // Storage names where its files break the durability promise, and what it converted.
        for (const QString& warning : first_db->OperatorWarnings())
            log_operator(_logger(), WARNING) << "Storage: " << warning;
        loadAndBuildEngine();
        startStorageManager();
        buildStationLink();
        startDevicePublisher();
        buildInstanceChanges();
        buildCommandApis();
        buildIntegrations();
        json_man = std::make_unique<JSONMan>(env.is_quiet_mode());
        startHttpApi();
        connectComponents();
        sendStoredDownlinks();
        startSpectrumRelay();
    } catch (...) {
        // No destructor runs for a root that failed half-way: end what was started.
        finishWorkerThreads();
        throw;
    }
    QThreadPool::globalInstance()->setMaxThreadCount(4);
    tarvex::fair_pool::process().setClientThreads(env.command_threads_per_client());
    tarvex::fair_pool::process().setClientWaiting(env.command_waiting_per_client());
    client_write_line::process().setClientWaiting(env.command_waiting_per_client());
    client_write_line::process().setClientWaitingItems(env.command_waiting_items_per_client());
    tarvex::fair_pool::process().setWaitingTotal(env.command_waiting_total());
    tarvex::fair_pool::process().setWaitingTotalBytes(env.command_waiting_total_bytes());
    unwritten_replies::process().setLimits(env.broker_replies_per_client_bytes(), env.broker_replies_total_bytes());
}

TARVEX::~TARVEX()
{
    finishWorkerThreads();
    // Reverse order of the members; shared pointers held elsewhere keep their objects.
    first_db.reset();
    spectrum_relay.reset();
    http_api.reset();
    other_instances.reset();
    engine_door.reset();
    vantri_man.reset();
    dev_publisher.reset();
    delete caller_integration;
    caller_integration = nullptr;
    private_api.reset();
    secondary_api.reset();
    main_api.reset();
    json_man.reset();
    dbman.reset();
    dl_publisher.reset();
    ul_consumer.reset();
    http_thread.reset();
    dev_publisher_thread.reset();
    storage_thread.reset();
}

void TARVEX::loadAndBuildEngine()
{
    environment& env = settings();
    const dbman_settings dbman_copy = env.get_dbman_settings();
    stored_state stored = load_stored_state(*first_db);
    // The setting is where a store that never kept the lock starts.
    const bool time_sync_locked = stored.time_sync_locked.value_or(env.time_sync_locked());
    vantri_man = std::make_shared<VantriMan>(stored.stations, std::move(stored.devices), stored.queued_downlinks,
                                             stored.keys_to_devices, stored.keys_to_stations,
                                             stored.admin_api_keys, shard,
                                             time_sync_locked, dbman_copy);
    engine_door = makeEngineApi(vantri_man);
}

void TARVEX::startStorageManager()
{
    storage_thread = std::make_unique<QThread>();
    storage_thread->setObjectName(QStringLiteral("storage"));
    dbman = std::make_shared<DBMan>(settings().create_database(), settings());
    dbman->moveToThread(storage_thread.get());
    storage_thread->start();
}

void TARVEX::buildStationLink()
{
    environment& env = settings();
    const ampq_api_settings link = env.get_ampq_settings();
    ul_consumer = std::make_unique<rabbit_man_ul>(link, shard.count, shard.index);
    // A station message is acknowledged once storage holds what it caused.
    ul_consumer->acknowledgeWhenStored();
    ul_consumer->setPrefetch(link.prefetch);
    dl_publisher = std::make_unique<rabbit_man_dl>(link.login, link.exchange, link.vhost);
}

void TARVEX::startDevicePublisher()
{
    const ampq_publisher_settings pub = settings().get_publisher_ampq_settings();
    if (pub.login.isEmpty())
        return;
    dev_publisher_thread = std::make_unique<QThread>();
    dev_publisher_thread->setObjectName(QStringLiteral("device publisher"));
    dev_publisher = std::make_shared<rabbit_device_publisher>(pub.login, pub.exchange, pub.vhost,
                                                              pub.send_client_devices);
    dev_publisher->moveToThread(dev_publisher_thread.get());
    dev_publisher_thread->start();
}

void TARVEX::buildInstanceChanges()
{
    if (shard.count > 1)
        other_instances = std::make_unique<instance_changes>(settings().get_api_ampq_settings(), shard, engine_door);
}

command_services TARVEX::commandServices() const
{
    command_services services;
    services.door = engine_door;
    services.storage = dbman;
    services.device_publisher = dev_publisher;
    services.shard = shard;
    if (other_instances)
        services.other_instances = other_instances->teller();
    return services;
}

void TARVEX::buildCommandApis()
{
    environment& env = settings();
    main_api = std::make_unique<rabbit_api_man>(env.get_api_ampq_settings(), commandServices(), env.is_quiet_mode(),
                                                this);
    const ampq_api_settings secondary = env.get_sec_api_ampq_settings();
    if (secondary.enabled)
        secondary_api = std::make_unique<rabbit_api_man>(secondary, commandServices(), env.is_quiet_mode(), this);
    const ampq_api_settings private_settings = env.get_private_api_ampq_settings();
    if (!private_settings.login.isEmpty()) {
        private_api = std::make_unique<rabbit_api_man>(private_settings, commandServices(), env.is_quiet_mode(),
                                                       this);
        private_api->markPrivate();
    }
}

void TARVEX::buildIntegrations()
{
    environment& env = settings();
    const ampq_api_settings caller_settings = env.get_caller_ampq_settings();
    if (!caller_settings.login.isEmpty())
        caller_integration = new caller(caller_settings, env.is_quiet_mode(), shard, this);
    for (rabbit_api_man* api : {main_api.get(), secondary_api.get(), private_api.get()})
        if (api)
            api->setCallerIntegration(caller_integration);
}

void TARVEX::startHttpApi()
{
    environment& env = settings();
    http_api = std::make_unique<tarvex::http::HttpApi>(commandServices(), env.get_http_api_settings(),
                                                       CommandTable::standard());
    http_thread = std::make_unique<QThread>();
    http_thread->setObjectName(QStringLiteral("http"));
    http_server = new tarvex::http::HttpServer(env.get_http_server_settings());
    const int port = env.instances_num() < 2 ? env.http_port() : env.http_port() + env.instance_id();
    // A server without its HTTP API still serves the broker API and the stations.
    if (port < 0 || port > 65535)
        log_operator(_logger(), ERROR) << "HTTP API not started: HTTP_PORT " << port << " is no TCP port";
    else if (!http_server->listen(quint16(port), http_api->requestHandler(), http_api->headAdmission()))
        log_operator(_logger(), ERROR) << "HTTP API cannot listen on port " << port << ": " << http_server->errorString();
    else
        log_operator(_logger(), INFORM) << "HTTP API listening on port " << http_server->serverPort();
    http_server->moveToThread(http_thread.get());
    http_thread->start();
}

void TARVEX::finishHttpThread()
{
    if (!http_server)
        return;
    if (!http_thread || !http_thread->isRunning()) {
        delete http_server;
        http_server = nullptr;
        return;
    }
    // Connections, requests and routers live in the HTTP thread: they go there, with the server.
    tarvex::post_queued(http_server, [this] {
        delete http_server;
        http_server = nullptr;
        QThread::currentThread()->quit();
    });
    http_thread->wait();
}

void TARVEX::connectComponents()
{
    VantriMan* engine = vantri_man.get();
    // Each uplink carries the delivery it came in, and the end of each delivery follows its
    // uplinks and heartbeats on the same road; the engine states how far its flushed batches
    // cover the deliveries, storage confirms that after the commit, and only then is the
    // station link acknowledged.
    connect(ul_consumer.get(), &rabbit_man_ul::delivery_received, json_man.get(), &JSONMan::parse_delivery);
    connect(json_man.get(), &JSONMan::delivery_decoded, engine, &VantriMan::close_station_delivery);
    connect(ul_consumer.get(), &rabbit_man_ul::acknowledgements_due, engine, &VantriMan::flush_for_acknowledgement);
    // A flush then carries what the window lets in, in one storage transaction.
    engine->set_station_window(ul_consumer->prefetch());
    connect(json_man.get(), &JSONMan::ul_ready, engine, &VantriMan::handle_ultr);
    connect(json_man.get(), &JSONMan::bs_ready, engine, &VantriMan::handle_bs);
    connect(json_man.get(), &JSONMan::send_to_bs, dl_publisher.get(), &rabbit_man_dl::publish_string);
    connect(engine, &VantriMan::dltr_out, json_man.get(), &JSONMan::send_dl);
    connect(engine, &VantriMan::hb_out, json_man.get(), &JSONMan::send_hb);
    // Storage lives in a thread of its own: its links to the engine and the station link carry
    // copies made before the hand-over, which the race checker sees.
    DBMan* storage = dbman.get();
    tarvex::connect_queued(engine, &VantriMan::db_save_set, storage->inbox(), &StorageInbox::saveSet);
    tarvex::connect_queued(engine, &VantriMan::db_add_or_update_client_info, storage, &DBMan::addOrUpdateClientInfo);
    tarvex::connect_queued(engine, &VantriMan::db_save_or_create_all_devices_params, storage,
                           &DBMan::saveOrCreateDevices, Qt::QueuedConnection);
    tarvex::connect_queued(engine, &VantriMan::db_update_all_device_params, storage,
                           &DBMan::db_update_all_device_params);
    tarvex::connect_queued(storage, &DBMan::db_all_device_params_updated, engine,
                           &VantriMan::db_all_device_params_updated);
    connect(engine, &VantriMan::ul_query_full, ul_consumer.get(), &rabbit_man_ul::stop);
    connect(engine, &VantriMan::ul_query_ready, ul_consumer.get(), &rabbit_man_ul::start);
    // Storage that refuses writes for a reason of its own keeps them; the stream waits meanwhile
    // instead of piling more into memory.
    tarvex::connect_queued(storage, &DBMan::writes_refused, ul_consumer.get(), &rabbit_man_ul::pause_for_storage);
    tarvex::connect_queued(storage, &DBMan::writes_accepted, ul_consumer.get(), &rabbit_man_ul::resume_for_storage);
    tarvex::connect_queued(engine, &VantriMan::db_confirm_stored, storage->inbox(), &StorageInbox::confirm_stored);
    tarvex::connect_queued(engine, &VantriMan::db_confirm_downlinks_stored, storage->inbox(), &StorageInbox::confirm_downlinks_stored);
    tarvex::connect_queued(storage, &DBMan::downlinks_stored_up_to, engine, &VantriMan::downlinks_stored);
    tarvex::connect_queued(engine, &VantriMan::db_confirm_commands_stored, storage->inbox(), &StorageInbox::confirm_commands_stored);
    // Storage settles the commands' writes itself as it commits: their answers leave without
    // waiting for the engine's thread.
    const std::shared_ptr<CommandCommits> commits = engine->commandCommits();
    connect(storage, &DBMan::commands_stored_up_to, storage, [commits](quint64 n) { commits->committed(n); },
            Qt::DirectConnection);
    connect(storage, &DBMan::commands_refused, storage,
            [commits](quint64 n, const QString& fault) { commits->refused(n, fault); }, Qt::DirectConnection);
    // While storage refuses writes, the commands' writes are refused before anything of them
    // is done: a change taken then would wait in memory, where a stop or a crash loses it.
    connect(storage, &DBMan::writes_refused, storage,
            [commits, storage] { commits->storageRefuses(storage->refusal()); }, Qt::DirectConnection);
    connect(storage, &DBMan::writes_accepted, storage, [commits] { commits->storageTakesWrites(); },
            Qt::DirectConnection);
    tarvex::connect_queued(storage, &DBMan::stored_up_to, ul_consumer.get(), &rabbit_man_ul::acknowledge_up_to);
    tarvex::connect_queued(engine, &VantriMan::request_all_device_client_relations, storage,
                           &DBMan::request_all_device_client_relations);
    tarvex::connect_queued(engine, &VantriMan::request_all_station_client_relations, storage,
                           &DBMan::request_all_station_client_relations);
    tarvex::connect_queued(storage, &DBMan::device_client_relations, engine, &VantriMan::update_all_devices_api_keys);
    tarvex::connect_queued(storage, &DBMan::station_client_relations, engine, &VantriMan::update_all_stations_api_keys);
    tarvex::connect_queued(storage, &DBMan::admin_api_keys_read, engine, &VantriMan::update_admin_api_keys);
    tarvex::connect_queued(engine, &VantriMan::check_if_message_is_uniq, storage, &DBMan::is_message_uniq);
    tarvex::connect_queued(storage, &DBMan::message_uniq, engine, &VantriMan::message_uniq);
    tarvex::connect_queued(engine, &VantriMan::db_delete_devices, storage, &DBMan::delete_devices);
    tarvex::connect_queued(engine, &VantriMan::db_delete_stations, storage, &DBMan::delete_stations);
    tarvex::connect_queued(engine, &VantriMan::db_save_time_sync_lock, storage, &DBMan::saveTimeSyncLock);
    if (caller_integration) {
        connect(engine, &VantriMan::ulapp_out, caller_integration, &caller::ul_out);
        connect(engine, &VantriMan::rabbit_update_dl_statuses, caller_integration, &caller::dl_status_change);
        connect(caller_integration, &caller::dl_in, engine, &VantriMan::queue_dlapp);
    }
    // The main command-API manager takes application uplinks, device heartbeats and downlink
    // states, after the caller integration; the secondary one downlink states only.
    connect(engine, &VantriMan::ulapp_out, main_api.get(), &rabbit_api_man::ul_out);
    connect(engine, &VantriMan::dev_hb_out, main_api.get(), &rabbit_api_man::dev_hb_out);
    connect(engine, &VantriMan::rabbit_update_dl_statuses, main_api.get(), &rabbit_api_man::dl_status_change);
    if (secondary_api)
        connect(engine, &VantriMan::rabbit_update_dl_statuses, secondary_api.get(),
                &rabbit_api_man::dl_status_change);
}

void TARVEX::sendStoredDownlinks()
{
    vantri_man->send_all_dls();
}

relay_admission TARVEX::spectrumAdmission() const
{
    relay_admission admission;
    // The HTTP API's tokens: a client that the API would turn away watches no spectrum either.
    admission.tokens = settings().get_http_api_settings();
    std::weak_ptr<VantriMan> engine = vantri_man;
    admission.stationKnown = [engine](quint32 station) {
        const std::shared_ptr<VantriMan> e = engine.lock();
        return e && e->getBS(station) != nullptr;
    };
    return admission;
}

void TARVEX::startSpectrumRelay()
{
    const spectrum_settings spectrum = settings().get_spectrum_settings();
    if (spectrum.cert_path.isEmpty())
        return;
    if (spectrum.port < 1 || spectrum.port > 65535) {
        log_operator(_logger(), ERROR) << "Spectrum relay not started: PORT " << spectrum.port << " is no TCP port";
        return;
    }
    const ampq_api_settings link = settings().get_ampq_settings();
    spectrum_relay = std::make_unique<WebSocketSsl_server>(link.login, QStringLiteral("kaldri.messages"), link.vhost,
                                                           spectrumAdmission(), WebSocketSsl_server::capsFrom(spectrum),
                                                           shard, this);
    // A relay that cannot listen has said why in the log; the rest of the server runs on.
    spectrum_relay->start(quint16(spectrum.port), spectrum.cert_path, spectrum.key_path);
}

void TARVEX::stop()
{
    if (stopping)
        return;
    stopping = true;
    log_operator(_logger(), DEBUG) << "TARVEX: stopping";
    if (ul_consumer)
        ul_consumer->stop();
    // A request taken now could not be seen through: it is left for another instance or the
    // next start instead.
    for (rabbit_api_man* api : {main_api.get(), secondary_api.get(), private_api.get()})
        if (api)
            api->stopTakingRequests();
    if (http_api)
        http_api->stopTakingRequests();
}

int TARVEX::finish()
{
    finishWorkerThreads();
    return dbman && dbman->writesLostAtStop() > 0 ? kWritesLostStatus : 0;
}

void TARVEX::quitAfterQueuedWork(QThread* thread, QObject* resident, std::mutex& handover)
{
    if (!thread)
        return;
    if (!resident || !thread->isRunning()) {
        thread->quit();
        return;
    }
    QThread* home = QThread::currentThread();
    // Posted behind everything already queued to `resident`, so the last batches are
    // stored before the thread ends.
    tarvex::post_queued(resident, [resident, thread, home, &handover] {
        const std::lock_guard<std::mutex> lock(handover);
        resident->moveToThread(home);
        thread->quit();
    });
}

void TARVEX::finishWorkerThreads()
{
    if (threads_finished)
        return;
    threads_finished = true;
    if (ul_consumer)
        stop();
    // The commands taken before the stop are answered, those of HTTP clients among them.
    finishRunningCommands();
    // Pending batches go to storage before the storage thread is asked to quit, and storage
    // says what it could not write.
    if (vantri_man)
        vantri_man->flush_all_batches();
    if (dbman && storage_thread && storage_thread->isRunning())
        tarvex::post_queued(dbman.get(), [storage = dbman.get()] { storage->write_before_stop(); });
    quitAfterQueuedWork(storage_thread.get(), dbman.get(), resident_handover);
    quitAfterQueuedWork(dev_publisher_thread.get(), dev_publisher.get(), resident_handover);
    for (QThread* t : {storage_thread.get(), dev_publisher_thread.get()}) {
        if (t)
            t->wait();
    }
    // Until storage is done, however long it tries what it was refused, an HTTP client is
    // answered "stopping" rather than finding no server.
    finishHttpThread();
    { const std::lock_guard<std::mutex> handed_back(resident_handover); }
    // Moving an object hands its running timers to the new thread through a queued call;
    // deliver those calls now, so the timers are registered here and released with their
    // objects.
    for (QObject* resident : {static_cast<QObject*>(dbman.get()), static_cast<QObject*>(dev_publisher.get())}) {
        if (!resident)
            continue;
        QCoreApplication::sendPostedEvents(resident, QEvent::MetaCall);
        for (QObject* child : resident->findChildren<QObject*>())
            QCoreApplication::sendPostedEvents(child, QEvent::MetaCall);
    }
    // Storage has confirmed the last batches: their station messages are acknowledged before
    // the connection closes (it sends what is queued first).
    if (ul_consumer)
        QCoreApplication::sendPostedEvents(ul_consumer.get(), QEvent::MetaCall);
    log_operator(_logger(), DEBUG) << "TARVEX: worker threads finished";
}

void TARVEX::finishRunningCommands()
{
    // A command's pool task may wait for the engine, and its reply is one or two posted
    // continuations away; the engine's mailbox and those continuations are served here
    // while the pool empties.
    constexpr qint64 longest_wait_ms = 10000;
    tarvex::fair_pool& pool = tarvex::fair_pool::process();
    QElapsedTimer waited;
    waited.start();
    bool done = false;
    while (!done && waited.elapsed() < longest_wait_ms) {
        const bool pool_done = pool.waitForDone(10);
        if (vantri_man)
            vantri_man->engineMailbox().drain();
        tarvex::promise_detail::run_posted_continuations();
        // A write is answered once storage confirms its commit, which needs no pool thread; its
        // request for that commit may have waited in the mailbox just served.
        done = pool_done && (!vantri_man || vantri_man->writesAwaitingCommit() == 0);
    }
    if (!done)
        log_operator(_logger(), WARNING) << "TARVEX: commands still running at shutdown";
    // Each continuation may post the next step of its chain.
    for (int step = 0; step < 4; ++step)
        tarvex::promise_detail::run_posted_continuations();
}
