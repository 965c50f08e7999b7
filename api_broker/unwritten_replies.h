#pragma once
// The reply bytes the broker road holds for its clients, made and not yet written to the broker:
// a reply while its handler makes it (its claim grows as a list is written, reply_room.h), then
// until the large replies' publisher has written it (reply_lanes.h). A client whose long lists
// the broker takes slowly (a broker under flow control, a connection that stalls) would
// otherwise keep all of them in memory. Divided among clients (fair_clients.h) by the one rule
// (client_shares.h): a client's share binds only while another client holds; a client alone may
// hold all of the ceiling but one share, kept free for a newcomer; a reply of at most
// kAlwaysFits always has room. A reply past its room is refused as it passes it, before it is
// whole. When the ceiling is full and another client holds more than a newcomer would, the
// newcomer is let in and the heaviest gives way: `give_way` tells the lanes, which answer its
// newest reply still waiting there with a short error in its place (the ceiling is passed
// meanwhile by at most the newcomer's reply). A claim is opened for the request's first key,
// unchecked, and moves to the client its access check finds (charge_to), so that unknown keys put
// before a real one make no client of their own. Claims grow and move on any thread: the ledger
// takes a lock.
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <mutex>

#include "client_shares.h"
#include "reply_room.h"

class unwritten_replies : public QObject {
    Q_OBJECT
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
    // All clients together hold more than the ceiling: a newcomer was let in over it.
    bool overCeiling() const;

    // The room one reply takes while it is made and until it is written.
    class claim : public reply_room {
    public:
        claim(unwritten_replies& ledger, QString client) : ledger_(ledger), client_(std::move(client)) {}
        ~claim() override { release(); }
        claim(const claim&) = delete;
        claim& operator=(const claim&) = delete;

        qint64 left() const override;
        // Holds `bytes` in all when there is room for them.
        bool hold(qint64 bytes) override;
        QString why_no_room() const override;
        // Moves what the claim holds to `client` (none given: stays).
        void charge_to(const QString& client) override;
        // Gives everything back: the reply was written, handed on, refused or dropped.
        void release();
        QString client() const;
        qint64 bytes() const;

    private:
        unwritten_replies& ledger_;
        QString client_;   // under the ledger's lock
        qint64 bytes_ = 0; // under the ledger's lock
    };

    std::shared_ptr<claim> open(const QString& client) { return std::make_shared<claim>(*this, client); }

signals:
    // `client` holds the most while the ceiling is full: its newest waiting reply gives way.
    // Emitted on the thread of the claim that found the ceiling full.
    void give_way(const QString& client);

private:
    mutable std::mutex mutex_;
    tarvex::client_shares shares_;
    tarvex::client_shares::limits limits_{kDefaultCeiling, kDefaultClientShare, kDefaultClientShare};
};
