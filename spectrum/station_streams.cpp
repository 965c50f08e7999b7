#include "station_streams.h"

#include "client_transport.h"
#include "clock.h"
#include "peer_address.h"
#include "rabbit_man_dl.h"
#include "relay_diagnostics.h"
#include "spectrum_frame.h"

#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <algorithm>

station_streams::station_streams(rabbit_man_dl& publisher, QString replyKey, QObject* parent)
    : QObject(parent), publisher_(publisher), replyKey_(std::move(replyKey))
{
}

station_streams::~station_streams() = default;

station_streams::stream_key station_streams::keyOf(const spectrum_subscription& subscription)
{
    return {subscription.station, subscription.points, subscription.bits, subscription.widthkhz};
}

void station_streams::subscribe(QWebSocket* client, const QString& owner, const spectrum_subscription& subscription)
{
    watcher& w = watchers_[client];
    w.subscription = subscription;
    w.owner = owner;
    if (w.watching && w.watching->key == keyOf(subscription)) {
        // Subscribing anew to the same: the frame awaited is not this client's any more, as
        // with any new subscription, but the stream and its pace go on.
        stream& same = *w.watching;
        stopAwaiting(same, w);
        return requestNext(*same.at);
    }
    leave(client, w);
    join(streamFor(subscription), client, w);
}

void station_streams::forget(QWebSocket* client)
{
    const auto it = watchers_.find(client);
    if (it == watchers_.end())
        return;
    leave(client, *it);
    watchers_.erase(it);
}

station_streams::stream& station_streams::streamFor(const spectrum_subscription& subscription)
{
    std::unique_ptr<stream>& s = streams_[keyOf(subscription)];
    if (s)
        return *s;
    s = std::make_unique<stream>();
    s->key = keyOf(subscription);
    s->asked = subscription;
    s->at = &stationFor(subscription.station);
    return *s;
}

station_streams::station& station_streams::stationFor(const QString& id)
{
    std::unique_ptr<station>& st = stations_[id];
    if (st)
        return *st;
    st = std::make_unique<station>();
    st->id = id;
    st->timer = std::make_unique<QTimer>();
    st->timer->setSingleShot(true);
    st->timer->setTimerType(Qt::PreciseTimer);
    station* raw = st.get();
    // The timer goes with its station, so it never calls for one that nobody watches.
    connect(st->timer.get(), &QTimer::timeout, this, [this, raw] { requestNext(*raw); });
    return *st;
}

void station_streams::join(stream& s, QWebSocket* client, watcher& w)
{
    s.clients.append(client);
    // Last in its client's turn: a set of figures asked anew waits for those asked before it,
    // so a client cannot jump the line by changing its figures.
    if (s.owners[w.owner]++ == 0)
        s.at->turns.push(w.owner, &s);
    w.watching = &s;
    w.awaiting = false;
    // A request already awaited brings this client its frame too, when the client is due one.
    const qint64 now = tarvex::Clock::nowMs();
    if (!s.awaited.isEmpty() && isReading(client, w) && w.pace.waitBeforeFrame(now, w.subscription.fps) == 0) {
        w.awaiting = true;
        w.pace.frameTaken(s.pace.lastRequestMs(), w.subscription.fps);
    }
    requestNext(*s.at);
}

void station_streams::leave(QWebSocket* client, watcher& w)
{
    stream* s = w.watching;
    if (!s)
        return;
    stopAwaiting(*s, w);
    s->clients.removeOne(client);
    if (--s->owners[w.owner] == 0) {
        s->owners.remove(w.owner);
        s->at->turns.removeWhere(w.owner, [s](const stream* watched) { return watched == s; });
    }
    w.watching = nullptr;
    if (s->clients.isEmpty())
        return endStream(*s);
    // The fastest client may have gone, or the awaited request with it.
    requestNext(*s->at);
}

void station_streams::stopAwaiting(stream& s, watcher& w)
{
    if (!w.awaiting)
        return;
    w.awaiting = false;
    const bool anotherAwaits = std::any_of(s.clients.cbegin(), s.clients.cend(),
                                           [this](QWebSocket* c) { return watchers_.value(c).awaiting; });
    // A request whose frame no client waits for is not waited for either.
    if (!anotherAwaits)
        giveUpRequest(s);
}

void station_streams::giveUpRequest(stream& s)
{
    awaited_.remove(s.awaited);
    s.awaited.clear();
    s.pace.giveUpRequest();
    for (QWebSocket* c : qAsConst(s.clients))
        watchers_[c].awaiting = false;
}

void station_streams::endStream(stream& s)
{
    // Its last client left: no more requests, and a late reply finds no stream.
    awaited_.remove(s.awaited);
    station& st = *s.at;
    streams_.erase(s.key);
    if (st.turns.empty()) {
        const QString id = st.id;
        stations_.erase(id);
    }
}

void station_streams::requestNext(station& st)
{
    const qint64 now = tarvex::Clock::nowMs();
    askings known;
    stream* asked = nullptr;
    if (st.pace.waitBeforeRequest(now) == 0) {
        const auto next =
            st.turns.nextWhere([&](const QString&, stream* s) { return askingOf(*s, now, known).wait == 0; });
        if (next) {
            asked = next->item;
            sendRequest(*asked, now, known.value(asked).due);
            st.pace.requestSent(now);
            // Behind its client's other streams, and its client behind the others.
            st.turns.push(next->key, asked);
        }
    }
    qint64 soonest = asked ? stream_pace::kReplyTimeoutMs : kNoWait; // the shortest wait of a stream not asking now
    st.turns.forEach([&](stream* s) {
        // Once another stream may ask as soon as the station may be asked, the rest can wait.
        if (s != asked && soonest > 0)
            soonest = qMin(soonest, askingOf(*s, now, known).wait);
    });
    if (soonest == kNoWait)
        return st.timer->stop(); // clientDrained() calls again
    wakeAfter(st, qMax(soonest, st.pace.waitBeforeRequest(now)));
}

station_streams::asking station_streams::askingOf(stream& s, qint64 nowMs, askings& known)
{
    const auto found = known.constFind(&s);
    if (found != known.constEnd())
        return *found;
    asking a;
    a.wait = untilAsking(s, nowMs, a.due);
    known.insert(&s, a);
    return a;
}

qint64 station_streams::untilAsking(stream& s, qint64 nowMs, QList<watcher*>& due)
{
    const qint64 wait = s.pace.waitBeforeRequest(nowMs, fastestFps(s));
    if (wait > 0)
        return wait;
    if (s.pace.replyOverdue(nowMs)) {
        WSS_DIAG << "station \"" << s.asked.station << "\" did not answer within " << stream_pace::kReplyTimeoutMs
                 << " ms, asked again";
        giveUpRequest(s);
    }
    qint64 soonest = kNoWait; // 0 once a client is due
    for (QWebSocket* c : qAsConst(s.clients)) {
        watcher& w = watchers_[c];
        if (!isReading(c, w))
            continue;
        const qint64 clientWait = w.pace.waitBeforeFrame(nowMs, w.subscription.fps);
        if (clientWait == 0)
            due << &w;
        soonest = qMin(soonest, clientWait);
    }
    return soonest;
}

quint32 station_streams::fastestFps(const stream& s) const
{
    quint32 fastest = 1;
    for (QWebSocket* c : s.clients)
        fastest = qMax(fastest, watchers_.value(c).subscription.fps);
    return fastest;
}

bool station_streams::isReading(QWebSocket* client, watcher& w)
{
    // The relay keeps what a client has not read yet; one that stops reading would make it
    // keep frames without end, so it takes none (clientDrained) until it has read most of them.
    if (unsentBytes(*client) <= kMaxClientBacklogBytes) {
        w.waiting_for_drain = false;
        return true;
    }
    if (!w.waiting_for_drain)
        WSS_DIAG << "client " << tarvex::peerAddressText(client->peerAddress()) << " is not reading, its frames wait";
    w.waiting_for_drain = true;
    return false;
}

void station_streams::sendRequest(stream& s, qint64 nowMs, const QList<watcher*>& due)
{
    s.awaited = QUuid::createUuid().toString();
    awaited_.insert(s.awaited, &s);
    s.pace.requestSent(nowMs);
    for (watcher* w : due) {
        w->awaiting = true;
        w->pace.frameTaken(nowMs, w->subscription.fps);
    }
    s.asked.fps = fastestFps(s);
    publisher_.publish_string(s.asked.requestBody(s.awaited, replyKey_), s.asked.routingKey());
}

void station_streams::wakeAfter(station& st, qint64 ms)
{
    st.timer->start(int(qMin(ms, kMaxPaceWaitMs)));
}

bool station_streams::replyArrived(const QString& cmdId, const QByteArray& base64Frame)
{
    stream* s = awaited_.take(cmdId);
    if (!s)
        return false; // its clients are gone or have subscribed anew, or the reply came twice
    s->awaited.clear();
    s->pace.replyArrived();
    QList<QWebSocket*> to;
    for (QWebSocket* c : qAsConst(s->clients)) {
        watcher& w = watchers_[c];
        if (w.awaiting)
            to << c;
        w.awaiting = false;
    }
    const QString stationId = s->at->id;
    const bool pushed = pushFrame(s->asked, to, base64Frame);
    // Sending may have let a client go, and its stream and station with it. A frame that could
    // not be pushed does not end the stream; the next request keeps the pace.
    const auto still = stations_.find(stationId);
    if (still != stations_.end())
        requestNext(*still->second);
    return pushed;
}

bool station_streams::pushFrame(const spectrum_subscription& asked, const QList<QWebSocket*>& to,
                                const QByteArray& base64Frame)
{
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(base64Frame, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        WSS_DIAG << "frame for station \"" << asked.station << "\" is not Base64, skipped";
        return false;
    }
    const std::optional<spectrum_frame> frame = spectrum_frame::parse(decoded.decoded);
    if (!frame) {
        WSS_DIAG << "frame of " << decoded.decoded.size() << " bytes for station \"" << asked.station
                 << "\" is too short, skipped";
        return false;
    }
    // Every client of a stream asked the same figures, so one push serves them all.
    const QString push = QString::fromUtf8(asked.push(*frame));
    for (QWebSocket* c : to) {
        if (watchers_.contains(c))
            c->sendTextMessage(push);
    }
    return true;
}

void station_streams::clientDrained(QWebSocket* client)
{
    const auto it = watchers_.find(client);
    if (it == watchers_.end() || !it->waiting_for_drain || !it->watching ||
        unsentBytes(*client) > kMaxClientBacklogBytes / 2)
        return;
    it->waiting_for_drain = false;
    requestNext(*it->watching->at);
}

int station_streams::clientsNotReading() const
{
    return int(std::count_if(watchers_.cbegin(), watchers_.cend(), [](const watcher& w) { return w.waiting_for_drain; }));
}
