#pragma once
// The handshakes (TLS and WebSocket) of one peer address that the relay runs at a time: at
// most kAtOnce. The address's other new connections wait their turn unread, in the order they
// came (a socket waiting holds at most a byte in its buffer, so Qt stops reading it), so a
// flood of handshakes from one address that never end costs the relay what kAtOnce of them
// cost, however many it opens, and another address's handshake goes on beside them at once.
// A connection's turn ends when its handshakes are done or it goes; waiting counts in its
// handshake deadline. Lives in the relay's thread.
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

    explicit handshake_turns(QObject* parent = nullptr) : QObject(parent) {}

    // Holds `socket`, just accepted from `address`, unread until it may run its handshakes;
    // `start` runs them, now when its address has a turn free, else once it has one.
    void take(QTcpSocket* socket, const QString& address, std::function<void()> start);
    // `socket`'s handshakes are done: the next connection of its address takes its turn.
    void done(QObject* socket);

private:
    struct Waiting {
        QPointer<QTcpSocket> socket;
        std::function<void()> start;
    };

    void run(QTcpSocket* socket, const QString& address, const std::function<void()>& start);
    void startNext(const QString& address);

    QHash<QString, int> running_;
    QHash<QObject*, QString> runningSockets_;
    QHash<QString, std::deque<Waiting>> waiting_;
};
