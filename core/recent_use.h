#pragma once
// How much of the command threads each client used lately: the time its work ran, fading by
// half every kHalfLifeMs (or, for the writes' turns, the items its writes wrote: write_turns.h). The pool's spare place is for a light client (a newcomer, or one of
// short commands now and then), never for a heavy client between its turns: one whose long work
// just ended and whose next piece happens to find it running nothing would hold the spare for
// as long as that work runs, and every newcomer meanwhile would wait for it.
// A client is kept only while it is heavy, so what is kept is bounded by the clients whose work
// ran lately. Plain data: no lock, no thread, no clock of its own.
#include <QHash> // std::hash<QString>
#include <QString>
#include <QtGlobal>
#include <unordered_map>

namespace tarvex {

class recent_use {
public:
    static constexpr qint64 kHalfLifeMs = 1000;
    // Light: below this share of one thread, averaged over the fading (a steady use of a share
    // s of a thread fades to s times the mean life, kHalfLifeMs / ln 2).
    static constexpr double kLightShare = 0.25;

    // `client`'s work ran `ran_ms` and ended at `now_ms`.
    void ran(const QString& client, qint64 ran_ms, qint64 now_ms);
    bool light(const QString& client, qint64 now_ms) const;
    // What `client` used, faded to `now_ms`: 0 for a client that is not kept (a light one).
    double used(const QString& client, qint64 now_ms) const;
    // The clients kept, all heavy when they were last looked at.
    int kept() const { return int(uses_.size()); }

private:
    struct use {
        double ms;
        qint64 at_ms;
    };
    static double faded(const use& u, qint64 now_ms);
    static bool isLight(double faded_ms);
    void forgetLight(qint64 now_ms);

    std::unordered_map<QString, use> uses_;
    qint64 looked_over_at_ms_ = 0;
};

} // namespace tarvex
