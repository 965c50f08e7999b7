/*
 * Lends storage instances from one shared list whose slots pair a busy flag with an instance. The
 * first database() runs claim(), which looks for a free slot before it asks new_instance() for
 * another; the destructor clears the flag. A lease keeps a slot index, which stays valid while the
 * list only grows. One mutex guards the list, the source and the leases' fields, and stays held
 * while an instance is created, so other claims and releases wait.
 */
#include "pooled_connection.h"

#include "environment.h"
#include "exceptions.h"
#include "idatabase.h"
#include "logger.h"

#include <exception>

QList<QPair<bool, std::shared_ptr<IDatabase>>> pooled_connection::db_connections_pool;
std::mutex pooled_connection::db_pool_mutex;

namespace {

// Called under the pool mutex, which is not recursive: an installed source must not use this
// class's locking methods.
pooled_connection::instance_source& source()
{
    static pooled_connection::instance_source s;
    return s;
}

std::shared_ptr<IDatabase> new_instance()
{
    if (source())
        return source()();
    environment* env = environment::instance();
    if (!env)
        throw MessageException("settings are not loaded");
    return env->create_database();
}

} // namespace

pooled_connection::pooled_connection() = default;

void pooled_connection::claim() const
{
    // Set before the attempt, so a lease whose claim failed does not try again.
    claimed_ = true;
    for (int i = 0; i < db_connections_pool.size(); ++i) {
        if (!db_connections_pool[i].first) {
            db_connections_pool[i].first = true;
            index_ = i;
            log_operator(_logger(), DEBUG) << "db_pool[" << i << "] allocated";
            return;
        }
    }
    const int next = db_connections_pool.size();
    log_operator(_logger(), DEBUG) << "db_pool[" << next << "] ready to allocate(append new)";
    try {
        // The settings mutex is taken inside, always after the pool mutex.
        std::shared_ptr<IDatabase> db = new_instance();
        if (!db)
            throw MessageException("the storage plugin returned no instance");
        db_connections_pool.append(qMakePair(true, std::move(db)));
        index_ = next;
        log_operator(_logger(), DEBUG) << "db_pool[" << next << "] allocated(appended new)";
    } catch (const std::exception& e) {
        log_operator(_logger(), ERROR) << "Exception: " << e.what();
    }
}

pooled_connection::~pooled_connection()
{
    std::lock_guard<std::mutex> lock(db_pool_mutex);
    if (index_ < 0)
        return;
    // The slot may be gone if reset_pool() ran meanwhile.
    if (index_ < db_connections_pool.size())
        db_connections_pool[index_].first = false;
    log_operator(_logger(), DEBUG) << "db_pool[" << index_ << "] released";
}

std::shared_ptr<IDatabase> pooled_connection::database() const
{
    std::lock_guard<std::mutex> lock(db_pool_mutex);
    if (!claimed_)
        claim();
    if (index_ < 0)
        throw MessageException("no storage instance could be opened for this request");
    // The caller's pointer keeps the instance alive but not reserved: once the lease ends, another
    // may claim it.
    return db_connections_pool.at(index_).second;
}

int pooled_connection::index() const
{
    std::lock_guard<std::mutex> lock(db_pool_mutex);
    return index_;
}

void pooled_connection::set_instance_source(instance_source s)
{
    std::lock_guard<std::mutex> lock(db_pool_mutex);
    source() = std::move(s);
}

int pooled_connection::pool_size()
{
    std::lock_guard<std::mutex> lock(db_pool_mutex);
    return db_connections_pool.size();
}

void pooled_connection::reset_pool()
{
    std::lock_guard<std::mutex> lock(db_pool_mutex);
    db_connections_pool.clear();
}
