#pragma once
// The handshakes (TLS and WebSocket) of one peer address that the relay runs at a time: at
// most kAtOnce. The address's other new connections wait their turn unread, in the order they
// came (a socket waiting holds at most a byte in its buffer, so Qt stops reading it), so a
// flood of handshakes from one address that never end costs the relay what kAtOnce of them
// cost, however many it opens, and another address's handshake goes on beside them at once.
// A connection's turn ends when its handshakes are done or it goes; waiting counts in its
// handshake deadline. A connection whose handshakes failed by its client's fault (a request
// head past its bounds) gives its turn back only after a pause, doubling with each such failure
// of its address (kFirstPauseMs up to kLongestPauseMs), short again once one of the address's
// connections is done with its handshakes or the address was quiet as long as the longest
// pause: an address reopening junk as fast as it can costs the relay about one TLS handshake a
// second. Pauses are timed on the monotonic clock.
// Lives in the relay's thread.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>

class QTcpSocket;

class handshake_turns : public QObject {
public:
    static constexpr int kAtOnce = 4;
    static constexpr qint64 kFirstPauseMs = 250;
    static constexpr qint64 kLongestPauseMs = 4000;

    explicit handshake_turns(QObject* parent = nullptr) : QObject(parent) {}

    // Holds `socket`, just accepted from `address`, unread until it may run its handshakes;
    // `start` runs them, now when its address has a turn free, else once it has one.
    void take(QTcpSocket* socket, const QString& address, std::function<void()> start);
    // `socket`'s handshakes are done: the next connection of its address takes its turn.
    void done(QObject* socket);
    // `socket`'s handshakes failed by its client's fault: its turn comes back after a pause.
    void failed(QObject* socket);

private:
    struct Waiting {
        QPointer<QTcpSocket> socket;
        std::function<void()> start;
    };
    struct Pause {
        int inRow = 0;      // failures of the address since its last handshakes done
        int turnsHeld = 0;  // turns not given back yet
        qint64 untilMs = 0; // when they come back
    };

    void run(QTcpSocket* socket, const QString& address, const std::function<void()>& start);
    QString end(QObject* socket);
    void endTurn(const QString& address);
    void lookAtPause(const QString& address);
    void startNext(const QString& address);

    QHash<QString, int> running_; // turns taken, paused ones among them
    QHash<QObject*, QString> runningSockets_;
    QHash<QString, std::deque<Waiting>> waiting_;
    QHash<QString, Pause> pauses_;
};
