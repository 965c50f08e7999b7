#pragma once
// Bytes that the HTTP server holds for its clients, in all and per peer address (its
// peerCapKey). An address is listed only while it holds a byte, so a server that has seen many
// addresses keeps no entry for those that hold nothing now. Lives in the server's thread.
#include <QHash>
#include <QString>
#include <QtGlobal>

namespace tarvex::http {

class BytesByAddress {
public:
    qint64 total() const { return total_; }
    qint64 of(const QString& addressKey) const { return byAddress_.value(addressKey); }

    // `bytes` more (fewer when negative) held for `addressKey`.
    void add(const QString& addressKey, qint64 bytes)
    {
        total_ += bytes;
        auto found = byAddress_.find(addressKey);
        if (found == byAddress_.end())
            found = byAddress_.insert(addressKey, 0);
        found.value() += bytes;
        if (found.value() <= 0)
            byAddress_.erase(found);
    }

private:
    qint64 total_ = 0;
    QHash<QString, qint64> byAddress_;
};

} // namespace tarvex::http
