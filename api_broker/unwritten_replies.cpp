#include "unwritten_replies.h"

unwritten_replies& unwritten_replies::process()
{
    static unwritten_replies ledger;
    return ledger;
}

void unwritten_replies::setLimits(qint64 client_share, qint64 ceiling)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const qint64 share = qMax(reply_room::kAlwaysFits, client_share > 0 ? client_share : kDefaultClientShare);
    limits_ = {qMax(share, ceiling > 0 ? ceiling : kDefaultCeiling), share, share};
}

tarvex::client_shares::limits unwritten_replies::limits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return limits_;
}

qint64 unwritten_replies::heldBy(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shares_.of(client);
}

qint64 unwritten_replies::held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shares_.total();
}

bool unwritten_replies::overCeiling() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shares_.total() > limits_.ceiling;
}

qint64 unwritten_replies::claim::left() const
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    const tarvex::client_shares& shares = ledger_.shares_;
    const tarvex::client_shares::limits& l = ledger_.limits_;
    const qint64 besides = shares.of(client_) - bytes_; // the client's other replies
    const qint64 by_share = shares.allowance(client_, l) - besides;
    // A heavier client gives way to this one rather than the ceiling refusing it.
    const QString heavier = shares.heaviest_but(client_);
    const bool room_made = !heavier.isEmpty() && shares.of(heavier) > shares.of(client_);
    const qint64 by_ceiling = l.ceiling - (shares.total() - bytes_);
    return qMax(kAlwaysFits, room_made ? by_share : qMin(by_share, by_ceiling));
}

bool unwritten_replies::claim::hold(qint64 bytes)
{
    QString gives_way;
    {
        std::lock_guard<std::mutex> lock(ledger_.mutex_);
        const qint64 more = bytes - bytes_;
        if (more <= 0)
            return true;
        if (bytes > kAlwaysFits) {
            using verdict = tarvex::client_shares::verdict;
            const auto d = ledger_.shares_.ask(client_, more, ledger_.limits_);
            if (d.what == verdict::over_share || d.what == verdict::refused)
                return false;
            gives_way = d.give_way;
        }
        ledger_.shares_.add(client_, more);
        bytes_ = bytes;
    }
    if (!gives_way.isEmpty())
        emit ledger_.give_way(gives_way);
    return true;
}

QString unwritten_replies::claim::why_no_room() const
{
    const qint64 room = left();
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    return QStringLiteral("No room now for a reply above %1 bytes: replies not written to the broker yet hold %2 "
                          "bytes of this client's share (%3) and %4 of the %5 of all clients; ask again later")
        .arg(room)
        .arg(ledger_.shares_.of(client_))
        .arg(ledger_.limits_.share)
        .arg(ledger_.shares_.total())
        .arg(ledger_.limits_.ceiling);
}

void unwritten_replies::claim::release()
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    ledger_.shares_.add(client_, -bytes_);
    bytes_ = 0;
}

void unwritten_replies::claim::charge_to(const QString& client)
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    if (client.isEmpty() || client == client_)
        return;
    ledger_.shares_.add(client_, -bytes_);
    ledger_.shares_.add(client, bytes_);
    client_ = client;
}

QString unwritten_replies::claim::client() const
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    return client_;
}

qint64 unwritten_replies::claim::bytes() const
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    return bytes_;
}
