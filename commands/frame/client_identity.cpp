/*
 * Works out which single client a request counts as, from a memory of keys that expires with time.
 * learn fills the memory, of reads it, and ofAskingStorage turns to storage on a miss and learns
 * the result. of and of_scope share pick and differ only in the lookup they pass, so remembered
 * and freshly read clients follow the same precedence. Both hash generations are accessed under
 * mutex_.
 */
#include "client_identity.h"

#include <optional>

#include "api_keys.h"
#include "clock.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "pooled_connection.h"

client_identity& client_identity::process()
{
    // Never destroyed: requests may still arrive on other threads while the process exits.
    static client_identity* const identity = new client_identity();
    return *identity;
}

template <class Find>
client_identity::client client_identity::pick(const std::vector<QString>& keys, Find find)
{
    std::optional<client> first;
    for (const QString& key : keys) {
        const std::optional<known> k = find(key);
        if (!k)
            continue;
        // An administrator's key grants the request whatever else it names.
        if (k->role == client_model::admin)
            return {key, k->id};
        // The search goes on after a match, since an administrator may follow: with a plain key
        // first and an administrator's third, the third wins.
        if (!first)
            first = client{key, k->id};
    }
    return first.value_or(client());
}

client_identity::client client_identity::of(const QJsonValue& api_key) const
{
    const std::vector<QString> keys = FirstApiKeys(api_key, kKeysRead);
    if (keys.empty())
        return {};
    const qint64 now = tarvex::Clock::monotonicMs();
    std::lock_guard<std::mutex> lock(mutex_);
    return pick(keys, [&](const QString& key) -> std::optional<known> {
        auto found = current_.constFind(key);
        // A key learnt again after a rotation can be in both generations; the current one holds
        // the newer confirmation, so it is asked first.
        if (found == current_.constEnd()) {
            found = previous_.constFind(key);
            if (found == previous_.constEnd())
                return std::nullopt;
        }
        // At exactly 60000 ms the key already counts as unknown. The entry itself stays until it
        // is overwritten, rotated out or forgotten.
        if (now - found->confirmed_ms >= kKeptMs)
            return std::nullopt;
        return *found;
    });
}

client_identity::client client_identity::ofAskingStorage(const QJsonValue& api_key)
{
    const client known = of(api_key);
    if (!known.key.isEmpty())
        return known;
    const std::vector<QString> keys = FirstApiKeys(api_key, kKeysRead);
    if (keys.empty())
        return {};
    try {
        // The mutex is not held during the storage read; of has released it and learn takes it
        // again, so other threads are not blocked meanwhile.
        const pooled_connection lease;
        const QList<client_model> scope = lease.database()->CreateClientRepository()->GetClient(keys);
        learn(scope);
        return of_scope(api_key, scope);
    } catch (...) {
        return {}; // none of them stored, or storage failing: the request's fallback
    }
}

client_identity::client client_identity::of_scope(const QJsonValue& api_key, const QList<client_model>& scope)
{
    if (scope.isEmpty())
        return {};
    // The confirmation time is filled with 0 because pick looks only at the role and id.
    return pick(FirstApiKeys(api_key, kKeysRead), [&](const QString& key) -> std::optional<known> {
        for (const client_model& c : scope)
            if (c.apikey == key)
                return known{c.role, c.id, 0};
        return std::nullopt;
    });
}

void client_identity::learn(const QList<client_model>& scope)
{
    if (scope.isEmpty())
        return;
    const qint64 now = tarvex::Clock::monotonicMs();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const client_model& c : scope) {
        if (c.apikey.isEmpty())
            continue;
        // Each generation holds up to 32768 keys, so the two together stay within kKeptMost. The
        // test comes before the insert, so the key being learnt lands in the fresh generation.
        if (current_.size() >= kKeptMost / 2) {
            previous_ = std::move(current_);
            current_.clear();
        }
        current_.insert(c.apikey, known{c.role, c.id, now});
    }
}

void client_identity::forget()
{
    std::lock_guard<std::mutex> lock(mutex_);
    current_.clear();
    previous_.clear();
}

QString shown_client(const client_identity::client& c, const QString& fallback)
{
    return c.key.isEmpty() ? fallback : QStringLiteral("client #%1").arg(c.id);
}
