#pragma once
// The pace a request body must keep, by what it has sent, as reverse proxies hold it: after a
// grace from the end of its head, every second must have brought the minimum rate's bytes, so a
// body is cut once received < (elapsed - grace) x rate. Bytes that came early buy time for
// later; a declared length buys nothing, so a large body announced and trickled in is cut as
// soon as a small one would be. Counted on the injectable clock.
#include <QtGlobal>

namespace tarvex::http {

class BodyRate {
public:
    // Values below 0 (grace) and 1 (rate) count as those.
    BodyRate(int graceMs, int minBytesPerSec);

    // The head is complete now.
    void start();
    void stop() { running_ = false; }
    bool running() const { return running_; }

    // Whether a body that has sent `receivedBytes` so far has fallen behind the rate.
    bool behind(qint64 receivedBytes) const;
    // Milliseconds until it falls behind unless more comes (at least 1 while it has not).
    qint64 msLeft(qint64 receivedBytes) const;
    // Since start().
    qint64 elapsedMs() const;

    qint64 graceMs() const { return graceMs_; }
    qint64 minBytesPerSec() const { return minBytesPerSec_; }

private:
    const qint64 graceMs_;
    const qint64 minBytesPerSec_;
    bool running_ = false;
    qint64 startedMs_ = 0;
};

} // namespace tarvex::http
