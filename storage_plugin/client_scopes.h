#pragma once
// The clients found for an API key, kept for the key's next command: every command looks up
// its caller's key first, and that look-up was a read transaction of its own, a third of a
// write's reads. Only this process's connections change the file (the file layer refuses any
// other writer's log; a file moved under the program is opened anew, as another file), and
// each of them reports here when it starts changing the clients table and when that
// transaction ends. While a change is open nothing is lent or kept; when it ends, everything
// kept goes, and a look-up that began before it is not kept either. A key is kept for a second
// at most, so a change another program makes (an operator revoking a key with the engine's own
// shell) counts from then on.
#include <QHash>
#include <QList>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client_model.h"

class client_scopes {
public:
    // The keys of the plain file at `path`, shared by all its connections in this process;
    // null for anything else (a database in memory, a URI), whose keys are read each time.
    static std::shared_ptr<client_scopes> of_file(const std::string& path);

    // What is kept for `key`; otherwise nothing, and `ticket` is what keep() needs to keep
    // the scope read now.
    std::optional<QList<client_model>> find(const QString& key, quint64* ticket);
    // Keeps the clients read for `key` since find() gave `ticket`, unless the clients table
    // changed meanwhile or a change of it is still open.
    void keep(const QString& key, const QList<client_model>& clients, quint64 ticket);

    // A connection started changing the clients table; its transaction has not ended.
    void changing();
    // That connection's transaction ended, committed or not.
    void changed();

    // Keys kept at most: a full store starts again from nothing.
    static constexpr int kKeptMost = 4096;
    // How long a key is kept, on the monotonic clock.
    static constexpr qint64 kKeptMs = 1000;

private:
    void forgetAll();

    struct kept_scope {
        QList<client_model> clients;
        qint64 since_ms = 0;
    };

    std::mutex mutex_;
    QHash<QString, kept_scope> kept_;
    int open_changes_ = 0;
    quint64 generation_ = 0;
};
