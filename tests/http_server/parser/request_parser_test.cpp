// The request reader fed with real request bytes: what a head gives, where it stops, and the
// limits. Every row is also fed one byte at a time, which must read the same.
#include "http_request_parser.h"

#include <gtest/gtest.h>

#include <vector>

using tarvex::http::HttpRequestParser;
using Event = HttpRequestParser::Event;

namespace {

// Feeds literal request bytes to the parser and checks the events, heads, body bytes and failure
// status that come out. The table tests go through read(), which calls feed() again from wherever
// the last call stopped and collects the outcome in a Reading. Tests that look at the parser
// between two calls, or need a sink that refuses bytes, drive feed() themselves. In both cases the
// caller moves on by the count feed() reports, not by the length it offered, because an event can
// stop the parser in the middle of a piece.
struct Reading {
    std::vector<Event> events; // in order, NeedMoreData left out
    std::vector<tarvex::http::HttpRequestHead> heads;
    // What the sink was given, joined together; chunk sizes and trailers are not part of it.
    QByteArray body;
    // Stays 0 unless a Failed event came.
    int failure = 0;
    size_t consumed = 0;
};

// Feeds `bytes` in pieces of `piece` bytes (0: all at once), following every event like the
// server does: take the head, go on after it.
Reading read(const QByteArray& bytes, size_t piece = 0, qint64 maxHead = 8192, qint64 maxBody = 1024)
{
    HttpRequestParser parser(maxHead, maxBody);
    Reading r;
    parser.setBodySink([&](const char* data, size_t length) {
        r.body.append(data, static_cast<int>(length));
        return true;
    });
    size_t pos = 0;
    // No feed() happens once all bytes are taken, so a row can only end in MessageComplete if
    // HeadReady left at least one byte unread. That holds for a GET without a body too: its head
    // is reported before its last byte is consumed.
    while (pos < static_cast<size_t>(bytes.size())) {
        const size_t left = bytes.size() - pos;
        const size_t length = piece == 0 ? left : std::min(piece, left);
        size_t used = 0;
        const Event e = parser.feed(bytes.constData() + pos, length, &used);
        pos += used;
        if (e == Event::NeedMoreData) {
            // The parser may ask for more only after taking the whole piece; bytes left over
            // without an event would mean it stalled.
            if (used < length)
                ADD_FAILURE() << "stopped without an event";
            continue;
        }
        r.events.push_back(e);
        if (e == Event::HeadReady)
            r.heads.push_back(parser.head());
        // The status is only read on this event, and nothing after the failing call is fed.
        if (e == Event::Failed) {
            r.failure = parser.failureStatus();
            break;
        }
    }
    r.consumed = pos;
    return r;
}

} // namespace

TEST(RequestParser, HeadsAndBodies)
{
    struct Row {
        const char* name;
        QByteArray bytes;
        std::vector<Event> events;
        QByteArray target;
        QByteArray method;
        bool keepAlive;
        bool expectsContinue;
        QByteArray body;
    };
    // The chunked row carries 3 bytes "abc" and 2 bytes "de", so the sink must see "abcde", with
    // the chunk extension and the X-T trailer read but not passed on. The Expect rows show that
    // the value matches in any letter case, and that a request without a body does not ask for a
    // 100 reply.
    const Row rows[] = {
        {"get", "GET /api/stats?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", {Event::HeadReady, Event::MessageComplete},
         "/api/stats?x=1", "GET", true, false, ""},
        {"http10_without_keep_alive", "GET / HTTP/1.0\r\n\r\n", {Event::HeadReady, Event::MessageComplete}, "/",
         "GET", false, false, ""},
        {"client_asks_close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
         {Event::HeadReady, Event::MessageComplete}, "/", "GET", false, false, ""},
        {"content_length_body", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         {Event::HeadReady, Event::MessageComplete}, "/p", "POST", true, false, "hello"},
        {"chunked_body_with_trailer",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
         {Event::HeadReady, Event::MessageComplete}, "/p", "POST", true, false, "abcde"},
        {"expect_continue", "PUT /p HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\nok",
         {Event::HeadReady, Event::MessageComplete}, "/p", "PUT", true, true, "ok"},
        {"expect_without_body_asks_nothing", "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
         {Event::HeadReady, Event::MessageComplete}, "/", "GET", true, false, ""},
        {"leading_blank_lines_are_skipped", "\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
         {Event::HeadReady, Event::MessageComplete}, "/x", "GET", true, false, ""},
        {"asterisk_target", "OPTIONS * HTTP/1.1\r\n\r\n", {Event::HeadReady, Event::MessageComplete}, "*",
         "OPTIONS", true, false, ""},
    };
    for (const Row& row : rows) {
        for (size_t piece : {size_t(0), size_t(1)}) {
            SCOPED_TRACE(std::string(row.name) + (piece ? " byte by byte" : " whole"));
            const Reading r = read(row.bytes, piece);
            EXPECT_EQ(r.events, row.events);
            // Must be an ASSERT, as heads[0] is read right below.
            ASSERT_EQ(r.heads.size(), 1u);
            EXPECT_EQ(r.heads[0].target, row.target);
            EXPECT_EQ(r.heads[0].method, row.method);
            EXPECT_EQ(r.heads[0].keepAlive, row.keepAlive);
            EXPECT_EQ(r.heads[0].expectsContinue, row.expectsContinue);
            EXPECT_EQ(r.body, row.body);
            // Catches bytes left behind that the other checks would miss, such as an unread
            // trailer.
            EXPECT_EQ(r.consumed, static_cast<size_t>(row.bytes.size()));
        }
    }
}

TEST(RequestParser, HeaderNamesAreLowerCaseAndRepeatsJoined)
{
    // Pieces of 3 bytes split names, values and line ends across calls.
    const Reading r = read("GET / HTTP/1.1\r\nX-Multi: a\r\nAuthorization: Bearer t\r\nx-multi:  b \r\n"
                           "X-Empty:\r\n\r\n",
                           3);
    ASSERT_EQ(r.heads.size(), 1u);
    const auto& h = r.heads[0].headers;
    // The second value arrives as "  b " and is trimmed before it is joined to "a" with a comma
    // and a space, in order of arrival.
    EXPECT_EQ(h.value("x-multi"), "a, b");
    EXPECT_EQ(h.value("authorization"), "Bearer t");
    // An empty value must not make the header look absent.
    EXPECT_TRUE(h.contains("x-empty"));
    EXPECT_EQ(h.value("x-empty"), "");
    // Lookups are case-sensitive on the stored lower-case name, so callers have to ask in lower
    // case.
    EXPECT_FALSE(h.contains("Authorization"));
}

TEST(RequestParser, StopsAfterEachRequestSoPipelinedOnesWait)
{
    const QByteArray first = "GET /1 HTTP/1.1\r\n\r\n";
    const QByteArray second = "POST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    HttpRequestParser parser(8192, 1024);
    const QByteArray both = first + second;
    size_t used = 0;
    // Both requests are offered at once, yet the call returns at the first head.
    EXPECT_EQ(parser.feed(both.constData(), both.size(), &used), Event::HeadReady);
    size_t pos = used;
    EXPECT_EQ(parser.feed(both.constData() + pos, both.size() - pos, &used), Event::MessageComplete);
    // used counts one call only, so the position has to be summed up by the caller.
    pos += used;
    // The first request is 19 bytes long, and the parser must stop exactly there, on the "P" of
    // POST.
    EXPECT_EQ(pos, static_cast<size_t>(first.size()));
    EXPECT_FALSE(parser.inMessage());
    EXPECT_EQ(parser.feed(both.constData() + pos, both.size() - pos, &used), Event::HeadReady);
    EXPECT_EQ(parser.head().target, "/2");
    // The second head is out but its 3 body bytes are still unread, so the message is open.
    EXPECT_TRUE(parser.inMessage());
}

TEST(RequestParser, Refusals)
{
    struct Row {
        const char* name;
        QByteArray bytes;
        int status;
    };
    const QByteArray bigHeader = "GET / HTTP/1.1\r\nX-Big: " + QByteArray(9000, 'v') + "\r\n\r\n";
    // Adds up to 10,890 bytes of header lines, though none is longer than 11 bytes: the 8192 limit
    // has to hold for the whole head, not per line.
    const QByteArray manyHeaders = [] {
        QByteArray b = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < 1000; ++i)
            b += "X-H" + QByteArray::number(i) + ": v\r\n";
        return b + "\r\n";
    }();
    // These run with read()'s default limits, 8192 for the head and 1024 for the body. The
    // declared length of 1025 is refused from the head alone, as no body follows it. In the
    // chunked row hex 400 is 1024 bytes, which just fits, and the next chunk's single byte goes
    // over.
    const Row rows[] = {
        {"garbage_request_line", "HELLO\r\n\r\n", 400},
        {"bad_method_characters", "G@T / HTTP/1.1\r\n\r\n", 400},
        {"header_without_colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},
        {"content_length_not_a_number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
        {"two_content_lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"bad_chunk_size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"bad_version", "GET / HTTP/x.1\r\n\r\n", 400},
        {"head_above_limit", bigHeader, 431},
        {"many_small_headers_above_limit", manyHeaders, 431},
        {"declared_body_above_limit", "POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", 413},
        {"chunked_body_above_limit",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + QByteArray(1024, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n",
         413},
    };
    for (const Row& row : rows) {
        for (size_t piece : {size_t(0), size_t(7)}) {
            SCOPED_TRACE(std::string(row.name) + (piece ? " in pieces" : " whole"));
            const Reading r = read(row.bytes, piece);
            ASSERT_FALSE(r.events.empty());
            // Only the last event is compared, because a body failure comes after a HeadReady.
            EXPECT_EQ(r.events.back(), Event::Failed);
            EXPECT_EQ(r.failure, row.status);
        }
    }
}

TEST(RequestParser, LimitsAreInclusive)
{
    // A head of exactly the limit passes; one byte more does not. Same for a body.
    const QByteArray base = "GET / HTTP/1.1\r\nX: ";
    const qint64 limit = 200;
    // base is 19 bytes and the closing line ends are 4, so 177 filler bytes make 200. The limit
    // thus counts the request line and the final blank line as well.
    const QByteArray exact = base + QByteArray(limit - base.size() - 4, 'v') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), limit);
    EXPECT_EQ(read(exact, 0, limit).failure, 0);
    EXPECT_EQ(read(exact, 1, limit).failure, 0);
    // One filler byte more: 201 in all.
    const QByteArray over = base + QByteArray(limit - base.size() - 3, 'v') + "\r\n\r\n";
    EXPECT_EQ(read(over, 0, limit).failure, 431);
    EXPECT_EQ(read(over, 1, limit).failure, 431);

    const QByteArray body = "POST / HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + QByteArray(1024, 'b');
    const Reading r = read(body);
    EXPECT_EQ(r.failure, 0);
    EXPECT_EQ(r.body.size(), 1024);
}

TEST(RequestParser, NothingIsReadAfterAFailure)
{
    HttpRequestParser parser(8192, 1024);
    const QByteArray bad = "BAD\r\n\r\nGET / HTTP/1.1\r\n\r\n";
    size_t used = 0;
    EXPECT_EQ(parser.feed(bad.constData(), bad.size(), &used), Event::Failed);
    // A failure is final for this parser: a further call repeats Failed and takes no bytes,
    // whatever it is offered.
    EXPECT_EQ(parser.feed(bad.constData(), bad.size(), &used), Event::Failed);
    EXPECT_EQ(used, 0u);
}

TEST(RequestParser, BodyItsSinkHasNoRoomForFailsWith503)
{
    struct Row {
        const char* name;
        QByteArray bytes;
        // 0 for the chunked rows, which declare no length.
        qint64 contentLength; // as the head declares it
        int failure;
    };
    const Row rows[] = {
        {"chunked, room for the first chunk only",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n", 0, 503},
        {"chunked, within the room", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n", 0, 0},
        {"declared", "POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\nabcdefgh", 8, 503},
    };
    // In the first row 4 bytes fit and 4 more would make 8, so the sink refuses; the second row
    // fills the 6 exactly and passes.
    constexpr size_t kRoom = 6;
    for (const Row& row : rows) {
        for (size_t piece : {size_t(0), size_t(3)}) {
            SCOPED_TRACE(std::string(row.name) + (piece ? " in pieces" : " whole"));
            // The body limit is far above kRoom, so a failure here comes from the sink (503), not
            // from the limit (413).
            HttpRequestParser parser(8192, 1024);
            QByteArray kept;
            parser.setBodySink([&](const char* data, size_t length) {
                // Refuses a piece whole rather than keeping part of it, so kept never exceeds
                // kRoom.
                if (kept.size() + length > kRoom)
                    return false;
                kept.append(data, static_cast<int>(length));
                return true;
            });
            Event last = Event::NeedMoreData;
            size_t pos = 0;
            // Stops on either final event, so last still holds the outcome for the check below.
            while (pos < size_t(row.bytes.size()) && last != Event::Failed && last != Event::MessageComplete) {
                const size_t length = piece == 0 ? row.bytes.size() - pos : std::min(piece, row.bytes.size() - pos);
                size_t used = 0;
                last = parser.feed(row.bytes.constData() + pos, length, &used);
                pos += used;
                if (last == Event::HeadReady) {
                    EXPECT_EQ(parser.head().contentLength, row.contentLength);
                }
            }
            EXPECT_EQ(last, row.failure ? Event::Failed : Event::MessageComplete);
            EXPECT_EQ(parser.failureStatus(), row.failure);
            EXPECT_LE(size_t(kept.size()), kRoom);
        }
    }
}
