#pragma once
// The body of the request a connection is reading: the room it holds in the server's
// BodyBudget, taken for the bytes read before they are handed on (never from a declared length),
// and the pace it must keep (MinimumRate: a small body over a shorter grace than a large one). A
// body whose declared length no room could ever hold is refused at its head. A declared body
// whose first bytes find its room full, no one giving way, waits before they are read, holding
// nothing, for the room to free (the BodyBudget's line) as long as its grace and its pace allow,
// then is refused with the reason kept; past the address's share it is refused at once. Bytes
// that find no room once the body is in, and those of a chunked body (how many of the bytes read
// are its own is known only as they are parsed), are refused as they come. A body still arriving may have to give way to another address's (the
// connection is told). The room is given back whole once the request no longer holds its body.
// One per connection, in the connection's thread; a new head starts it afresh.
#include "body_budget.h"
#include "minimum_rate.h"
#include "settings_records.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarvex::http {

class IncomingBody {
public:
    IncomingBody(std::shared_ptr<BodyBudget> budget, QString addressKey, const http_server_settings& limits);

    // The peer address the body's room is counted under (its peerCapKey).
    const QString& addressKey() const { return share_.addressKey(); }

    // A request head has come, declaring `declared` bytes of body (0: none, or chunked): the
    // previous body's room goes back, nothing is held yet.
    void begin(qint64 declared);
    // Why a body that declares `declared` bytes is refused at its head: no room could ever hold
    // that much. None when it may come.
    std::optional<QByteArray> neverFits(qint64 declared) const;
    // Its first byte may come now: the pace counts from here, and it may give way from now on.
    void startPace();
    // Called once the body has given way to another address's (its room is back already).
    void onGaveWay(std::function<void()> told) { share_.onGaveWay(std::move(told)); }
    // Called while the body waits for room, when there may be room for it: admit it again.
    void onRoom(std::function<void()> told) { onRoom_ = std::move(told); }

    enum class Admission { Go, Wait, Refuse };
    // Before `available` bytes read from the socket are handed on (a declared body takes no more
    // of them than it has still to come; a chunked one takes its room as they are parsed): Go,
    // room is held for them; Wait, the body could not enter and waits, unread, until onRoom or
    // its deadline (waitMsLeft); Refuse, no room (noRoom() says why).
    Admission admit(qint64 available);
    bool waiting() const { return share_.waiting(); }
    // Until the body stops waiting for room and is refused; only while it waits.
    qint64 waitMsLeft() const;

    // `length` more bytes have come: false when there is no room for them (noRoom() says why);
    // the body then holds what it held.
    bool take(qint64 length);
    // The bytes admitted are handed on: what of them was no body's is given back.
    void settle() { share_.settle(); }
    const QByteArray& noRoom() const { return noRoom_; }
    // Whether it gave way to another address's body, and why for the refusal.
    bool gaveWay() const { return share_.gaveWay(); }
    QByteArray gaveWayReason() const { return noRoomReason(BodyBudget::Room::GaveWay, bytes_); }
    qint64 bytes() const { return bytes_; }

    // The last byte has come: no pace to keep any more, nothing to give way.
    void complete();
    // The request no longer holds its body: the room goes back, the pace is no longer kept.
    void release();
    // The client closed the connection while the body was still to come (arriving or waiting):
    // its address churns (BodyBudget::churning). Nothing when the body gave way before.
    void closedEarly();

    bool pacing() const { return rate_.running(); }
    // Whether it has fallen behind its minimum rate.
    bool behind() const { return rate_.running() && rate_.behind(bytes_); }
    // Milliseconds until it falls behind unless more comes.
    qint64 msLeft() const { return rate_.msLeft(bytes_); }
    // Why a body behind its rate is cut, for the refusals' line.
    QByteArray lateReason() const;

private:
    QByteArray noRoomReason(BodyBudget::Room room, qint64 bytes) const;
    // How long it may wait for room from now: its grace, and never past where its pace falls
    // behind.
    qint64 waitBoundMs() const;
    Admission waitOn();

    qint64 graceFor(bool large) const { return large ? largeGraceMs_ : smallGraceMs_; }

    BodyBudget::Share share_;
    MinimumRate rate_;
    const qint64 largeGraceMs_;
    const qint64 smallGraceMs_;
    qint64 declared_ = 0; // 0: none, or chunked
    qint64 bytes_ = 0;
    QByteArray noRoom_;
    std::function<void()> onRoom_;
    qint64 waitUntilMs_ = 0; // on the monotonic clock, while it waits
    qint64 waitedMs_ = 0;    // the longest it may wait, set as it begins
};

} // namespace tarvex::http
