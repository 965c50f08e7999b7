/*
 * Caches client lists per key behind a generation number: find() hands out the current one as the
 * ticket, and keep() stores a result only if the ticket still matches and no change is open.
 * changing() and changed() both raise the number and drop everything, under the same mutex.
 */
#include "client_scopes.h"

#include <map>
#include <sys/stat.h>
#include <utility>

#include "clock.h"

std::shared_ptr<client_scopes> client_scopes::of_file(const std::string& path)
{
    struct stat file {};
    if (path.empty() || path.rfind("file:", 0) == 0 || ::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
        return nullptr;
    // Known by the file itself, so two names of one file share what is kept.
    using file_id = std::pair<dev_t, ino_t>;
    static std::mutex files_mutex;
    static std::map<file_id, std::weak_ptr<client_scopes>> files;
    std::lock_guard<std::mutex> lock(files_mutex);
    // The map holds only weak references, so entries whose last owner is gone are swept on each
    // call.
    for (auto it = files.begin(); it != files.end();)
        it = it->second.expired() ? files.erase(it) : std::next(it);
    std::weak_ptr<client_scopes>& known = files[{file.st_dev, file.st_ino}];
    std::shared_ptr<client_scopes> scopes = known.lock();
    if (!scopes) {
        scopes = std::make_shared<client_scopes>();
        known = scopes;
    }
    return scopes;
}

std::optional<QList<client_model>> client_scopes::find(const QString& key, quint64* ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    *ticket = generation_;
    // The ticket given here is useless to keep(): the change is either still open or has raised
    // the generation by ending.
    if (open_changes_ > 0)
        return std::nullopt;
    const auto it = kept_.find(key);
    if (it == kept_.end())
        return std::nullopt;
    // A key kept at 5000 ms is still lent at 5999 and read anew at 6000.
    if (tarvex::Clock::monotonicMs() - it->since_ms >= kKeptMs) {
        kept_.erase(it);
        return std::nullopt;
    }
    return it->clients;
}

void client_scopes::keep(const QString& key, const QList<client_model>& clients, quint64 ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_changes_ > 0 || ticket != generation_)
        return;
    if (kept_.size() >= kKeptMost)
        kept_.clear();
    kept_.insert(key, kept_scope{clients, tarvex::Clock::monotonicMs()});
}

void client_scopes::changing()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++open_changes_;
    forgetAll();
}

void client_scopes::changed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An unmatched call must not take the count below zero.
    if (open_changes_ > 0)
        --open_changes_;
    forgetAll();
}

void client_scopes::forgetAll()
{
    ++generation_;
    kept_.clear();
}
