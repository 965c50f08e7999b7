#pragma once
// A lease of one pooled storage instance for one command handler. The process-wide pool
// grows by one instance whenever every instance is leased, and never shrinks; a released
// instance goes to the next lease. Claim, release and database() all take the pool's
// mutex, so leases may come and go on any thread while the pool grows.
//
// A lease whose instance could not be created (plugin or database failure, logged once)
// holds no slot: its database() throws a MessageException, and its release touches nothing.
#include <QList>
#include <QPair>
#include <functional>
#include <memory>
#include <mutex>

class IDatabase;

class pooled_connection {
public:
    pooled_connection();
    ~pooled_connection();
    pooled_connection(const pooled_connection&) = delete;
    pooled_connection& operator=(const pooled_connection&) = delete;

    // The leased instance; throws MessageException when this lease has none.
    std::shared_ptr<IDatabase> database() const;
    // Slot index, or -1 when the lease holds no slot.
    int index() const { return index_; }

    // Where new instances come from: environment::create_database() unless replaced.
    // Tests install their own source; an empty function restores the default.
    using instance_source = std::function<std::shared_ptr<IDatabase>()>;
    static void set_instance_source(instance_source source);
    // Number of slots (= instances) in the pool.
    static int pool_size();
    // Drops every slot; only for tests, and only while no lease is held.
    static void reset_pool();

private:
    int index_ = -1;

    static QList<QPair<bool, std::shared_ptr<IDatabase>>> db_connections_pool;
    // A standard mutex: the pool is a hot path for many threads and race checkers see it.
    static std::mutex db_pool_mutex;
};
