#pragma once
// When one station stream may ask its station for the next frame. Requests go out at least one
// frame interval (1000 ms / fps, rounded up) apart, however often its clients subscribe anew, so
// a station never works faster than the fastest frame rate granted to the clients watching it.
// One request is awaited at a time: the next waits for its reply, or for kReplyTimeoutMs when
// the reply never comes, so a silent station or a lost request slows the stream but never ends
// it. A request given up (no client waits for its frame any more) keeps the time of the last
// request. Times are milliseconds of tarvex::Clock; no timers in here.
#include <QtGlobal>

class stream_pace {
public:
    // Far above any frame interval (at most 1000 ms): a station that is merely slow keeps
    // serving the stream, and one that went silent is asked again at this rate.
    static constexpr qint64 kReplyTimeoutMs = 10000;

    static qint64 frameIntervalMs(quint32 fps);

    // Milliseconds from `nowMs` until the next request may go out; 0 when it may go now.
    qint64 waitBeforeRequest(qint64 nowMs, quint32 fps) const;
    // True when a request is awaited and its time-out has passed at `nowMs`.
    bool replyOverdue(qint64 nowMs) const;

    void requestSent(qint64 nowMs);
    void replyArrived() { awaiting_ = false; }
    // The awaited request (if any) is given up: the next one is asked anew, paced.
    void giveUpRequest() { awaiting_ = false; }

    bool awaitingReply() const { return awaiting_; }
    qint64 lastRequestMs() const { return lastRequestMs_; }

private:
    qint64 sinceLastRequest(qint64 nowMs) const;

    bool sentOnce_ = false;
    bool awaiting_ = false;
    qint64 lastRequestMs_ = 0;
};
