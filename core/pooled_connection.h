#pragma once
// A lease of one pooled storage instance for one command handler. The process-wide pool
// grows by one instance whenever every instance is claimed, and never shrinks; a released
// instance goes to the next claim. A lease claims its slot at its first database(), on the
// thread that asks (a pool thread for a command's work), not when it is made: requests that
// wait for their turn at the command pool hold no instance, so the pool grows with the work
// that runs, not with what one client queues. Claim, release and database() all take the
// pool's mutex, so leases may come and go on any thread while the pool grows.
//
// A lease whose instance could not be created (plugin or database failure, logged once)
// holds no slot: its database() throws a MessageException, and its release touches nothing.
// A pooled instance follows its files by itself (IDatabase): a command never reads or writes a
// file that was moved away, removed or replaced since the instance opened it.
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

    // The leased instance, claimed at the first call; throws MessageException when this
    // lease has none (its claim failed).
    std::shared_ptr<IDatabase> database() const;
    // Slot index, or -1 when the lease holds no slot (not claimed yet, or its claim failed).
    int index() const;

    // Where new instances come from: environment::create_database() unless replaced.
    // Tests install their own source; an empty function restores the default.
    using instance_source = std::function<std::shared_ptr<IDatabase>()>;
    static void set_instance_source(instance_source source);
    // Number of slots (= instances) in the pool.
    static int pool_size();
    // Drops every slot; only for tests, and only while no lease is held.
    static void reset_pool();

private:
    // Under the pool's mutex: takes a free slot or appends a new instance, once per lease.
    void claim() const;

    mutable int index_ = -1;
    mutable bool claimed_ = false;

    static QList<QPair<bool, std::shared_ptr<IDatabase>>> db_connections_pool;
    // A standard mutex: the pool is a hot path for many threads and race checkers see it.
    static std::mutex db_pool_mutex;
};
