// Clients that watch the same station share one stream of requests to it (relay_fixture.h):
// the station is asked once per frame interval of the fastest of them, whatever their number,
// each client still gets frames at its own rate, other figures asked make other streams, which
// take turns within the station's ceiling, by client first (an address, not a socket or a set
// of figures) and then by stream, and the requests stop with the last client. The relay's clock
// is fixed and stepped by the tests.
#include "relay_fixture.h"

#include <algorithm>
#include <vector>

using namespace spectrumtest;

namespace {

constexpr qint64 kT0 = 1700000000000;

class StationStreams : public SpectrumRelay {
protected:
    using Clients = std::vector<std::unique_ptr<WsClient>>;

    // `count` clients connected at once, from `address` when given.
    Clients connectClients(int count, const QString& address = QString())
    {
        Clients clients;
        for (int i = 0; i < count; ++i)
            clients.push_back(std::make_unique<WsClient>(url(), certA.certificate, QStringList(), address));
        for (auto& c : clients)
            EXPECT_TRUE(c->waitOpen()) << c->transcript().toStdString();
        return clients;
    }

    // `client` subscribes, and the relay has taken the subscription once this returns.
    void subscribe(WsClient& client, const QByteArray& subscription)
    {
        client.send(subscription);
        EXPECT_TRUE(readSoFar(client));
    }

    // Requests in `requests` to `station`: their "request" texts in order, comma-separated.
    static std::string askedOf(const QList<Request>& requests, const QByteArray& station)
    {
        QStringList asked;
        for (const Request& r : requests) {
            if (r.routingKey == "station_cmd." + station)
                asked << r.json.value("request").toString();
        }
        asked.sort();
        return asked.join(", ").toStdString();
    }

    // The only request awaited right now: none other is on its way behind it.
    Request onlyRequestTo(const QByteArray& station)
    {
        const Request r = nextRequestTo(station);
        EXPECT_FALSE(raw->get(stationQueue)) << "a second request while one is awaited";
        return r;
    }

    // The next `count` requests, to whichever stations.
    QList<Request> nextRequests(int count)
    {
        QList<Request> requests;
        for (int i = 0; i < count; ++i)
            requests << nextRequest();
        return requests;
    }

    // The request in `requests` to `station`.
    static Request to(const QList<Request>& requests, const QByteArray& station)
    {
        for (const Request& r : requests) {
            if (r.routingKey == "station_cmd." + station)
                return r;
        }
        ADD_FAILURE() << "no request to station " << station.constData();
        return {};
    }
};

// The frame of step `n`: its one sample is n.
QByteArray frameOfStep(int n)
{
    return frame(QByteArray::number(n, 16).rightJustified(2, '0'));
}

QString hexOfStep(int n)
{
    return QString::number(n, 16).rightJustified(2, '0');
}

} // namespace

TEST_F(StationStreams, ThirtyTwoClientsOnOneStationAreOneStreamEachClientAtItsOwnRate)
{
    tarvex::FixedClockScope clock(kT0);
    startRelay();
    struct Group {
        const char* subscription;
        quint32 fps; // as granted
    } groups[] = {
        {R"({"subscribe":{"station":"77","fps":25,"points":1024}})", 25},
        {R"({"subscribe":{"station":77,"fps":1000,"points":1024}})", 25},
        {R"({"subscribe":{"station":"77","fps":10,"points":1024}})", 10},
        {R"({"subscribe":{"station":"77","fps":5,"points":1024}})", 5},
        {R"({"subscribe":{"station":"77","points":1024}})", 1},
    };
    Clients clients = connectClients(32);
    auto groupOf = [&](size_t client) -> const Group& { return groups[client % std::size(groups)]; };
    for (size_t i = 0; i < clients.size(); ++i)
        subscribe(*clients[i], groupOf(i).subscription);
    WsClient& fastest = *clients[0];
    EXPECT_EQ(relay->stationStreams(), 1);

    // Two seconds of the relay's clock; the station answers every request at once. It is asked
    // once per frame interval of the fastest client: 25 a second, not one request per client.
    constexpr int kSteps = 50, kStepMs = 40;
    for (int step = 0; step <= kSteps; ++step) {
        if (step > 0)
            tarvex::Clock::advanceMs(kStepMs);
        const Request r = onlyRequestTo("77");
        ASSERT_EQ(r.json.value("request").toString().toStdString(), "get/25/1024/8/1") << step;
        answer(r, frameOfStep(step));
        ASSERT_TRUE(fastest.waitMessages(step + 1)) << step << ": " << fastest.messages().size();
    }
    EXPECT_EQ(askedOf(requestsSoFar("9"), "77"), "") << "requests beside the stream's";

    // Each client got the frames of its own rate over the two seconds, the last one among them.
    for (size_t i = 0; i < clients.size(); ++i) {
        const int frames = int(2 * groupOf(i).fps + 1);
        WsClient& c = *clients[i];
        ASSERT_TRUE(c.waitMessages(frames)) << i << ": " << c.messages().size() << " of " << frames;
        EXPECT_EQ(c.messages().size(), frames) << i << " at " << groupOf(i).fps << " fps";
        EXPECT_EQ(pushedHex(c.messages().last()), hexOfStep(kSteps)) << i;
        EXPECT_EQ(pushedNumber(c.messages().last(), "length"), 1024) << i;
    }

    // A station that goes silent is asked again after the reply time-out: once, not per client.
    tarvex::Clock::advanceMs(kStepMs);
    const Request unanswered = onlyRequestTo("77");
    tarvex::Clock::advanceMs(stream_pace::kReplyTimeoutMs - 1);
    EXPECT_EQ(askedOf(requestsSoFar("8"), "77"), "");
    tarvex::Clock::advanceMs(1);
    const Request again = nextRequestTo("77");
    EXPECT_NE(again.json.value("cmd_id"), unanswered.json.value("cmd_id"));
    EXPECT_EQ(askedOf(requestsSoFar("6"), "77"), "");
    // Ten seconds on, every client is due: the one frame goes to all of them.
    answer(again, frameOfStep(99));
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i]->waitMessages(int(2 * groupOf(i).fps + 2))) << i;
        EXPECT_EQ(pushedHex(clients[i]->messages().last()), hexOfStep(99)) << i;
    }
}

// Each client asks its own points of one station, at the highest frame rate: a stream each.
// Over one second of the relay's clock the station is asked at most twice the frame-rate cap,
// one request at a time, the sets taking turns so that each still gets its frames; a set alone
// still gets the full frame rate.
TEST_F(StationStreams, ManyParameterSetsOnOneStationTakeTurnsWithinTheStationsCeiling)
{
    constexpr qint64 kCapFps = spectrum_subscription::kMaxFps;
    struct Case {
        const char* name;
        QByteArray station;
        int sets;
        qint64 everyMs; // between two requests to the station
    } cases[] = {
        {"one set alone: the frame rate", "1", 1, stream_pace::frameIntervalMs(kCapFps)},
        {"two sets: each at the frame rate", "2", 2, station_pace::intervalMs()},
        {"sixteen sets: turns within the ceiling", "3", 16, station_pace::intervalMs()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvex::FixedClockScope clock(kT0);
        startRelay();
        Clients clients = connectClients(c.sets);
        for (int i = 0; i < c.sets; ++i)
            subscribe(*clients[size_t(i)], R"({"subscribe":{"station":")" + c.station + R"(","fps":25,"points":)" +
                                               QByteArray::number(100 + i) + "}}");
        ASSERT_EQ(relay->stationStreams(), c.sets);

        // One second of the relay's clock; the station answers every request at once.
        QStringList order; // the set asked by each request, by its points
        std::vector<int> asked(size_t(c.sets), 0);
        const int steps = int(1000 / c.everyMs);
        for (int step = 0; step < steps; ++step) {
            if (step > 0)
                tarvex::Clock::advanceMs(c.everyMs);
            const Request r = onlyRequestTo(c.station);
            const QStringList figures = r.json.value("request").toString().split('/');
            ASSERT_EQ(figures.size(), 5) << step;
            const int set = figures[2].toInt() - 100;
            ASSERT_TRUE(set >= 0 && set < c.sets) << step << ": " << r.body.constData();
            order << QString::number(set);
            answer(r, frameOfStep(step));
            WsClient& client = *clients[size_t(set)];
            ASSERT_TRUE(client.waitMessages(++asked[size_t(set)])) << step;
            EXPECT_EQ(pushedHex(client.messages().last()), hexOfStep(step)) << step;
        }
        // Nothing else reached the station within that second.
        EXPECT_EQ(askedOf(requestsSoFar("9"), c.station), "");
        EXPECT_LE(order.size(), int(station_pace::kMaxRequestsPerSecond));
        EXPECT_EQ(order.size(), qMin<qint64>(station_pace::kMaxRequestsPerSecond, c.sets * kCapFps));

        // In turn: past the first set's opening request (asked before the others came), any
        // `sets` requests in a row ask every set once, so each gets as many frames as another,
        // give or take the round the second ended in.
        for (int k = 1; k + c.sets <= order.size(); ++k) {
            const QSet<QString> round(order.cbegin() + k, order.cbegin() + k + c.sets);
            EXPECT_EQ(round.size(), c.sets) << "from request " << k << ": " << order.join(' ').toStdString();
        }
        const auto [fewest, most] = std::minmax_element(asked.cbegin(), asked.cend());
        EXPECT_LE(*most - *fewest, 1);
        for (int i = 0; i < c.sets; ++i)
            EXPECT_EQ(clients[size_t(i)]->messages().size(), asked[size_t(i)]) << "set " << i;
        clients.clear();
        relay.reset();
    }
}

// Two addresses open eight sockets each, every socket with a set of figures of its own, and a
// viewer from a third address comes last: the station's requests take turns by address, so the
// viewer's stream is asked one request in three (a turn per set of figures gave it one in
// seventeen), and each address's sets take turns within its part.
TEST_F(StationStreams, ManySetsOfTwoAddressesTakeTheirClientsPartAndAViewerFromAThirdKeepsItsOwn)
{
    tarvex::FixedClockScope clock(kT0);
    startRelay();
    constexpr int kSets = 8;
    const QStringList heavy{"127.0.0.2", "127.0.0.3"};
    std::vector<Clients> sockets;
    for (int a = 0; a < heavy.size(); ++a) {
        sockets.push_back(connectClients(kSets, heavy[a]));
        for (int i = 0; i < kSets; ++i)
            subscribe(*sockets.back()[size_t(i)], R"({"subscribe":{"station":"9","fps":25,"points":)" +
                                                      QByteArray::number(100 * (a + 1) + i) + "}}");
    }
    Clients viewer = connectClients(1, "127.0.0.4");
    subscribe(*viewer[0], R"({"subscribe":{"station":"9","fps":25,"points":1024}})");
    ASSERT_EQ(relay->stationStreams(), 2 * kSets + 1);

    // The station answers every request at once, as fast as its ceiling lets the relay ask.
    constexpr int kRequests = 48;
    QStringList byClient;             // "1", "2" for the two addresses, "v" for the viewer
    std::vector<QStringList> sets(2); // each address's sets in the order they were asked
    for (int step = 0; step < kRequests; ++step) {
        if (step > 0)
            tarvex::Clock::advanceMs(station_pace::intervalMs());
        const Request r = onlyRequestTo("9");
        const int points = r.json.value("request").toString().split('/').value(2).toInt();
        if (points == 1024) {
            byClient << "v";
        } else {
            const int address = points / 100;
            ASSERT_TRUE(address == 1 || address == 2) << r.body.constData();
            byClient << QString::number(address);
            sets[size_t(address - 1)] << QString::number(points % 100);
        }
        answer(r, frameOfStep(step));
    }

    // Past the first request (asked before the others came), the three clients take turns.
    for (int k = 1; k + 3 <= kRequests; ++k) {
        const QSet<QString> round(byClient.cbegin() + k, byClient.cbegin() + k + 3);
        EXPECT_EQ(round.size(), 3) << "from request " << k << ": " << byClient.join(' ').toStdString();
    }
    EXPECT_GE(byClient.count("v"), kRequests / 3) << byClient.join(' ').toStdString();
    ASSERT_TRUE(viewer[0]->waitMessages(byClient.count("v")));
    // Within an address's part, its sets take turns (past the first address's opening request).
    for (const QStringList& asked : sets)
        for (int k = 1; k + kSets <= asked.size(); ++k)
            EXPECT_EQ(QSet<QString>(asked.cbegin() + k, asked.cbegin() + k + kSets).size(), kSets)
                << asked.join(' ').toStdString();
}

TEST_F(StationStreams, OtherFiguresAskedOfOneStationAreAnotherStreamAtTheFastestRateOfItsClients)
{
    tarvex::FixedClockScope clock(kT0);
    startRelay();
    struct Row {
        const char* name;
        const char* subscription;
        const char* push; // the first push it gets
    } rows[] = {
        {"fast", R"({"subscribe":{"station":"5","fps":1000,"points":1024}})",
         R"({"updateSpectrum":{"const":42,"length":1024,"noise":-97.30000305175781,"spectrum_hex":"01",)"
         R"("station_id":5,"widthkhz":1}})"},
        {"slower, the same figures", R"({"subscribe":{"station":"5","fps":10,"points":1024}})",
         R"({"updateSpectrum":{"const":42,"length":1024,"noise":-97.30000305175781,"spectrum_hex":"01",)"
         R"("station_id":5,"widthkhz":1}})"},
        {"other points", R"({"subscribe":{"station":"5","fps":25,"points":512}})",
         R"({"updateSpectrum":{"const":42,"length":512,"noise":-97.30000305175781,"spectrum_hex":"02",)"
         R"("station_id":5,"widthkhz":1}})"},
        {"5-bit samples", R"({"subscribe":{"station":"5","points":1024,"bits":5}})",
         R"({"updateSpectrum":{"const":42,"length":1024,"noise":-97.30000305175781,)"
         R"("spectrum_hex":"ff00081018202931","station_id":5,"widthkhz":1}})"},
        {"other width", R"({"subscribe":{"station":"5","fps":5,"points":1024,"widthkhz":200}})",
         R"({"updateSpectrum":{"const":42,"length":1024,"noise":-97.30000305175781,"spectrum_hex":"04",)"
         R"("station_id":5,"widthkhz":200}})"},
    };
    const QMap<QString, QByteArray> frameAskedBy = {{"get/25/1024/8/1", frame("01")},
                                                    {"get/25/512/8/1", frame("02")},
                                                    {"get/1/1024/5/1", frame("a6902102f8")},
                                                    {"get/5/1024/8/200", frame("04")}};
    Clients clients = connectClients(int(std::size(rows)));
    for (size_t i = 0; i < std::size(rows); ++i)
        subscribe(*clients[i], rows[i].subscription);

    // One request per stream: four, for five clients, the streams taking turns at the station.
    QList<Request> requests;
    for (int i = 0; i < frameAskedBy.size(); ++i) {
        if (i > 0)
            tarvex::Clock::advanceMs(station_pace::intervalMs());
        requests << onlyRequestTo("5");
    }
    requests << requestsSoFar("9");
    EXPECT_EQ(askedOf(requests, "5"), "get/1/1024/5/1, get/25/1024/8/1, get/25/512/8/1, get/5/1024/8/200");
    for (const Request& r : requests) {
        if (r.routingKey == "station_cmd.5")
            answer(r, frameAskedBy.value(r.json.value("request").toString()));
    }
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(clients[i]->waitMessages(1));
        EXPECT_EQ(clients[i]->messages()[0].toStdString(), rows[i].push);
    }

    // The fastest of a stream leaves: its stream goes on at the pace of the next fastest.
    clients[0]->close();
    ASSERT_TRUE(clients[0]->waitClosed());
    ASSERT_TRUE(testenv::waitUntil([&] { return relay->clientCount() == int(std::size(rows)) - 1; }));
    tarvex::Clock::advanceMs(100);
    QList<Request> next{onlyRequestTo("5")};
    tarvex::Clock::advanceMs(station_pace::intervalMs());
    next << onlyRequestTo("5") << requestsSoFar("8");
    EXPECT_EQ(askedOf(next, "5"), "get/10/1024/8/1, get/25/512/8/1");
    for (size_t i = 1; i < std::size(rows); ++i)
        EXPECT_EQ(clients[i]->messages().size(), 1) << rows[i].name;
}

TEST_F(StationStreams, RequestsToAStationStopWithTheLastClientThatWatchesIt)
{
    tarvex::FixedClockScope clock(kT0);
    startRelay();
    Clients clients = connectClients(3);
    for (auto& c : clients)
        subscribe(*c, R"({"subscribe":{"station":"12","fps":25}})");

    answer(onlyRequestTo("12"), frameOfStep(1));
    for (auto& c : clients)
        ASSERT_TRUE(c->waitMessages(1));

    // One leaves: the other two are still one stream.
    clients[0]->close();
    ASSERT_TRUE(clients[0]->waitClosed());
    ASSERT_TRUE(testenv::waitUntil([&] { return relay->clientCount() == 2; }));
    tarvex::Clock::advanceMs(40);
    answer(onlyRequestTo("12"), frameOfStep(2));
    ASSERT_TRUE(clients[1]->waitMessages(2));
    ASSERT_TRUE(clients[2]->waitMessages(2));

    // One watches another station instead: a stream of its own, the first goes on for the last.
    subscribe(*clients[1], R"({"subscribe":{"station":"13","fps":25}})");
    EXPECT_EQ(relay->stationStreams(), 2);
    tarvex::Clock::advanceMs(40);
    const QList<Request> both = nextRequests(2);
    const Request to13 = to(both, "13");
    const Request to12 = to(both, "12");
    answer(to13, frameOfStep(3));
    ASSERT_TRUE(clients[1]->waitMessages(3));
    EXPECT_EQ(pushedNumber(clients[1]->messages().last(), "station_id"), 13);

    // The last one leaves while a request is awaited: its reply reaches no one, and no request
    // goes to that station any more, not even when it would be asked again.
    clients[2]->close();
    ASSERT_TRUE(clients[2]->waitClosed());
    ASSERT_TRUE(testenv::waitUntil([&] { return relay->clientCount() == 1; }));
    EXPECT_EQ(relay->stationStreams(), 1);
    answer(to12, frameOfStep(4));
    tarvex::Clock::advanceMs(stream_pace::kReplyTimeoutMs + 1000);
    QList<Request> after = nextRequests(1); // the other station's stream goes on
    after << requestsSoFar("9");
    EXPECT_EQ(askedOf(after, "13"), "get/25/1/8/1");
    EXPECT_EQ(askedOf(after, "12"), "");
    EXPECT_EQ(clients[1]->messages().size(), 3);
    EXPECT_EQ(clients[2]->messages().size(), 2);
}

TEST_F(StationStreams, AClientThatStopsReadingSkipsFramesWhileTheOthersGoOn)
{
    startRelay();
    Clients clients = connectClients(2);
    WsClient& reader = *clients[0];
    WsClient& stalled = *clients[1];
    for (auto& c : clients)
        subscribe(*c, R"({"subscribe":{"station":"21","fps":25}})");
    stalled.pauseReading();

    // Large frames, each its own, fill the network buffers, then the relay's backlog for the
    // stalled client; the reader gets every one of them meanwhile.
    int answered = 0;
    for (; answered < 400 && relay->clientsNotReading() == 0; ++answered) {
        std::optional<RawMessage> m;
        ASSERT_TRUE(testenv::waitUntil([&] { return (m = raw->get(stationQueue)) || relay->clientsNotReading() > 0; }));
        if (!m)
            break;
        answer(Request{m->routingKey, m->body, QJsonDocument::fromJson(m->body).object()},
               frame(QByteArray(128 * 1024, char(answered)).toHex()));
        ASSERT_TRUE(reader.waitMessages(answered + 1)) << answered;
    }
    ASSERT_EQ(relay->clientsNotReading(), 1) << answered << " frames answered";

    // The stream goes on at the reader's pace; the stalled client takes none of these frames
    // while the relay still holds its backlog.
    for (int i = 0; i < 5; ++i) {
        answer(onlyRequestTo("21"), frame("21"));
        ASSERT_TRUE(reader.waitMessages(answered + i + 1)) << i;
    }
    const Request askedWhileStalled = onlyRequestTo("21");
    stalled.resumeReading();
    ASSERT_TRUE(testenv::waitUntil([&] { return relay->clientsNotReading() == 0; }, 30000));
    answer(askedWhileStalled, frame("dd"));
    ASSERT_TRUE(reader.waitMessages(answered + 6));

    // Once it has read its backlog it takes frames again.
    answer(onlyRequestTo("21"), frame("ee"));
    ASSERT_TRUE(reader.waitMessages(answered + 7));
    ASSERT_TRUE(testenv::waitUntil([&] { return !stalled.messages().isEmpty() && pushedHex(stalled.messages().last()) == "ee"; },
                                   30000))
        << stalled.messages().size();
    // What it got before were frames the reader got too, in the same order, and not all of
    // them: the request that found it not reading left it out. (On a slow machine the kernel
    // may take its backlog before the five frames above are all answered; it then takes the
    // later ones again.)
    const QStringList got = stalled.messages().mid(0, stalled.messages().size() - 1);
    const QStringList all = reader.messages().mid(0, answered + 6);
    EXPECT_GT(got.size(), 0);
    EXPECT_LT(got.size(), all.size());
    int at = 0;
    for (int i = 0; i < got.size(); ++i) {
        while (at < all.size() && all[at] != got[i])
            ++at;
        ASSERT_LT(at, all.size()) << "frame " << i << " of the stalled client: not the reader's, or out of order";
        ++at;
    }
}
