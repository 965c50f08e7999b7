#pragma once
// How long a key that the broker keeps refusing waits before its next guest-queue request is
// tried. An honest client asking again after a restart may be refused once or twice (its old
// queue with other arguments); a loop is refused every time, and each try costs the broker a
// channel and the other keys a turn. From the kRefusalsBeforeWait-th refusal in a row on,
// every refusal holds the key for a wait that starts at kFirstWaitMs and doubles up to
// kLongestWaitMs; one request that goes through forgets the key. Times come from the caller
// (tarvex::Clock in production), so tests move them instead of sleeping; a clock that steps
// back ends a wait early, never lengthens it.
#include <QString>
#include <QtGlobal>
#include <map>

class guest_refusal_backoff {
public:
    static constexpr int kRefusalsBeforeWait = 3;
    static constexpr qint64 kFirstWaitMs = 5000;
    static constexpr qint64 kLongestWaitMs = 60000;

    // A refusal of `key` at `now_ms`; returns the wait it starts (0: the key is not held).
    qint64 refused(const QString& key, qint64 now_ms);
    void succeeded(const QString& key) { keys.erase(key); }

    // How long `key` still waits at `now_ms`; 0 when its next request may be tried.
    qint64 remainingMs(const QString& key, qint64 now_ms) const;
    // Refusals of `key` in a row.
    int refusalsInARow(const QString& key) const;

private:
    struct record {
        int in_a_row = 0;
        qint64 since_ms = 0;
        qint64 wait_ms = 0;
    };
    // Keys refused since their last request that went through: stored clients' keys only.
    std::map<QString, record> keys;
};
