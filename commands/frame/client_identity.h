#pragma once
// Who a request is on every share, line and turn of the server (fair_clients.h names it),
// decided as it arrives, before it enters any: the key whose rights it runs with. That is the
// first administrator's key among its keys that storage knows, else the first of its keys that
// storage knows, the same rule the check applies once it has read them (of_scope). A key that
// storage does not know never makes a client of its own: a request none of whose keys storage
// has confirmed counts as its fallback, what names a request without keys (its sender over the
// broker, its token subject or peer address over HTTP), and is refused at its check if storage
// knows none of them either, so keys made up by the thousand weigh as one client.
//
// Storage is not asked on an API's thread (ofAskingStorage is for the broker's intake, a thread
// of its own): every check that reads a request's clients tells what it found (learn), and a key
// is known from then on, for kKeptMs after storage last
// confirmed it, kKeptMost keys at most (the oldest go first). Only stored keys are learnt, so
// made-up keys take no room. A key storage drops goes on naming its client until it is
// forgotten; its requests are refused at their checks meanwhile. Any thread.
#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <mutex>
#include <vector>

#include "client_model.h"

class client_identity {
public:
    static constexpr qint64 kKeptMs = 60000;
    static constexpr int kKeptMost = 65536;
    // Keys of one request looked at: the bound of the api_key field, which refuses more.
    static constexpr int kKeysRead = 256;

    struct client {
        QString key;   // the key the request counts as; empty: none storage confirmed, the fallback
        qint32 id = 0; // its stored id, which names it in the log (a key never does)
    };

    static client_identity& process();

    // The request whose "api_key" is `api_key`, as it arrives.
    client of(const QJsonValue& api_key) const;
    // The same, asking storage for its keys when none of them is known (and learning what it
    // finds): for a thread that may wait for storage, never an event loop that serves others.
    // Storage failing or knowing none of them: none, the request's fallback.
    client ofAskingStorage(const QJsonValue& api_key);
    // The same once its check has read `scope`, the clients of its keys that storage holds.
    static client of_scope(const QJsonValue& api_key, const QList<client_model>& scope);
    // Storage holds `scope`'s clients now.
    void learn(const QList<client_model>& scope);
    // Forgets every key (tests; a store replaced).
    void forget();

private:
    struct known {
        client_model::Role role;
        qint32 id;
        qint64 confirmed_ms;
    };
    // Of `keys`, the first administrator's among those `find` knows, else the first it knows.
    template <class Find>
    static client pick(const std::vector<QString>& keys, Find find);

    mutable std::mutex mutex_;
    // Two generations: the current takes what is learnt; when full it becomes the previous one
    // and the previous goes, so the keys confirmed longest ago go first.
    QHash<QString, known> current_;
    QHash<QString, known> previous_;
};

// A client's name in a log line: its stored id, or what it falls back to (never a key).
QString shown_client(const client_identity::client& c, const QString& fallback);
