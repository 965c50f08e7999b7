#pragma once
// When a request body must be complete: a base time after its head, plus a second per
// minimum-rate bytes of it. The size is the declared length, or what has come so far when that
// is more (a chunked body), so a chunked body must keep up the rate as it goes and a body that
// came fast then stalls is cut once its allowance is spent. Counted on the injectable clock.
#include <QtGlobal>

namespace tarvex::http {

class BodyDeadline {
public:
    // Values below 1 count as 1.
    BodyDeadline(int baseMs, int minBytesPerSec);

    // The head is complete now; the body declares `declaredBytes` (0: chunked).
    void start(qint64 declaredBytes);
    void stop() { running_ = false; }
    bool running() const { return running_; }

    // Milliseconds left once `receivedBytes` of the body are in; 0 or less once it has passed.
    qint64 msLeft(qint64 receivedBytes) const;
    // Since start().
    qint64 elapsedMs() const;

private:
    const qint64 baseMs_;
    const qint64 minBytesPerSec_;
    bool running_ = false;
    qint64 startedMs_ = 0;
    qint64 declaredBytes_ = 0;
};

} // namespace tarvex::http
