#pragma once
// The room the server has left for one reply while it is made, beside the reply's size bound:
// over HTTP, the unread-reply bytes left to the request's address and to all clients together;
// over the broker, the bytes of replies not written yet left to the request's client and to all.
// The maker takes the room as it writes the reply (hold), so that a reply without room is
// refused as soon as it would pass it, never after it is whole; a reply of at most
// kAlwaysFits bytes always has room. A room kept per client follows the request to the client its
// access check finds (charge_to). Safe on any thread.
#include <QString>
#include <QtGlobal>

#include "exceptions.h"

class reply_room {
public:
    static constexpr qint64 kAlwaysFits = 64 * 1024;

    virtual ~reply_room() = default;
    // The most the reply may take now (never below kAlwaysFits).
    virtual qint64 left() const = 0;
    // Holds `bytes` in all for the reply when there is room for them; false otherwise (what
    // was held stays held).
    virtual bool hold(qint64 bytes) = 0;
    // The reply is made, `bytes` in all: holds them as hold() does, and, where replies being made
    // give way to earlier ones, this one gives way no more (it is written next).
    virtual bool hold_whole(qint64 bytes) { return hold(bytes); }
    // Why a reply finds no room now, for its refusal.
    virtual QString why_no_room() const = 0;
    // The request's access check found its caller to be `client` (fair_clients.h): what the room
    // holds, and all it holds from now on, counts as that client's. A room not kept per client
    // (per address, over HTTP) stays as it is.
    virtual void charge_to(const QString& client) { Q_UNUSED(client); }

    // Holds `bytes`, or throws reply_room_full.
    void hold_or_refuse(qint64 bytes);
    // The same for the whole reply (hold_whole).
    void hold_whole_or_refuse(qint64 bytes);
};

// A reply found no room: the server holds too many replies that clients have not read yet.
// Answered 503 over HTTP; asking again later may find room.
class reply_room_full : public MessageException {
public:
    explicit reply_room_full(const QString& text) : MessageException(text) {}
    void raise() const override { throw *this; }
    reply_room_full* clone() const override { return new reply_room_full(*this); }
};
