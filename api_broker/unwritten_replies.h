#pragma once
// The reply bytes the broker road holds for its clients, made and not yet written to the broker:
// a reply while its handler makes it (its claim grows as a list is written, reply_room.h), then
// while it waits in line for the large replies' publisher, then until that publisher has written
// it (reply_lanes.h). A client whose long lists the broker takes slowly (a broker under flow
// control, a connection that stalls) would otherwise keep all of them in memory. Divided among
// clients (fair_clients.h) by the one rule (client_shares.h): a client's share binds only while
// another client holds; a client alone may hold all of the ceiling but one share, kept free for
// a newcomer; a reply of at most kAlwaysFits always has room. Room is made before it is taken:
// when the ceiling is full, the heaviest client that has a reply waiting in line gives way, as
// long as it would still hold more than the asker: its newest such reply's room comes back at
// once, and its lane answers it with its short refusal in its place (give_way); replies being
// made or handed to the publisher never give way. Otherwise the asker is refused as it passes
// its room, before its reply is whole. So all clients together never hold more than the
// ceiling, but for replies of at most kAlwaysFits. A claim is opened for the request's first key,
// unchecked, and moves to the client its access check finds (charge_to), so that unknown keys put
// before a real one make no client of their own. Claims grow and move on any thread: the ledger
// takes a lock.
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "client_shares.h"
#include "reply_room.h"

class unwritten_replies : public QObject {
    Q_OBJECT
    class waiting_replies;

public:
    // Far more than replies of a normal pace leave unwritten: two replies of the largest size
    // the broker takes by default per client, eight in all.
    static constexpr qint64 kDefaultClientShare = qint64(256) << 20;
    static constexpr qint64 kDefaultCeiling = qint64(1) << 30;

    // The ledger all command-API connections of the process share.
    static unwritten_replies& process();

    // A value of 0 or less keeps its default; a share below kAlwaysFits counts as that; the
    // ceiling is at least one share.
    void setLimits(qint64 client_share, qint64 ceiling);
    tarvex::client_shares::limits limits() const;
    qint64 heldBy(const QString& client) const;
    qint64 held() const;

    // The room one reply takes while it is made and until it is written.
    class claim : public reply_room {
    public:
        claim(unwritten_replies& ledger, QString client) : ledger_(ledger), client_(std::move(client)) {}
        ~claim() override { release(); }
        claim(const claim&) = delete;
        claim& operator=(const claim&) = delete;

        qint64 left() const override;
        // Holds `bytes` in all when there is room for them, replies waiting in line giving way
        // for it as the rule says.
        bool hold(qint64 bytes) override;
        QString why_no_room() const override;
        // Moves what the claim holds to `client` (none given: stays).
        void charge_to(const QString& client) override;
        // The reply is made and waits in line for the publisher: from now on it may give way.
        void wait_in_line();
        // The reply goes to a publisher now and gives way no more; false when it gave way
        // before, its refusal going in its place.
        bool hand_over();
        bool gave_way() const;
        // Gives everything back: the reply was written, handed on, refused or dropped.
        void release();
        QString client() const;
        qint64 bytes() const;

    private:
        friend class unwritten_replies;
        friend class waiting_replies;
        enum class state { making, waiting, handed, gave_way };

        unwritten_replies& ledger_;
        // Under the ledger's lock:
        QString client_;
        qint64 bytes_ = 0;
        state state_ = state::making;
        quint64 in_line_ = 0; // its place among the replies waiting in line, the newest highest
    };

    std::shared_ptr<claim> open(const QString& client) { return std::make_shared<claim>(*this, client); }

signals:
    // `client`'s newest replies waiting in line gave way to another client's: their room is
    // back already, and their lanes answer them with their refusals in their place. Emitted on
    // the thread of the claim that made room.
    void give_way(const QString& client);

private:
    void enter_line(claim* c);
    void leave_line(claim* c);

    mutable std::mutex mutex_;
    tarvex::client_shares shares_;
    tarvex::client_shares::limits limits_{kDefaultCeiling, kDefaultClientShare, kDefaultClientShare};
    // The replies waiting in line, by client, the newest last.
    std::unordered_map<QString, std::map<quint64, claim*>> in_line_;
    quint64 next_in_line_ = 1;
};
