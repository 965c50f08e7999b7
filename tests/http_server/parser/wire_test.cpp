// The reply bytes: status line, the server's own framing, what a handler's headers may add.
#include "http_wire.h"

#include "clock.h"

#include <QLocale>

#include <gtest/gtest.h>

using namespace tarvex::http;

namespace {

// The reply without its Date line, which changes every second.
QByteArray withoutDate(const QByteArray& reply)
{
    QByteArray out;
    // Splitting on the line feed leaves each carriage return in place, so the rejoined reply keeps
    // its exact line ends. The match is case-sensitive: a handler's own "date" header that slipped
    // through would stay visible.
    for (const QByteArray& line : reply.split('\n')) {
        if (!line.startsWith("Date: "))
            out += line + '\n';
    }
    // The loop ends every piece with a line feed, one more than the reply had: "a\nb" becomes
    // "a\nb\n".
    out.chop(1);
    return out;
}

} // namespace

TEST(ReplyBytes, Framing)
{
    struct Row {
        const char* name;
        int status;
        HeaderList headers;
        QByteArray body;
        ReplyFraming framing;
        QByteArray expected;
    };
    // In framing, the first flag leaves out the body but keeps its length, and the second adds
    // Connection: close. A header with a line break, a space in its name or an empty name is
    // dropped whole, not repaired, so only x-ok survives in that row. Status 42 turns into 500 but
    // keeps its body.
    const Row rows[] = {
        {"json_reply", 200, {{"content-type", "application/json"}}, "{}", {},
         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
        {"no_headers_empty_body", 404, {}, "", {}, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"head_gets_length_without_body", 200, {}, "hello", {true, false},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
        {"closing_reply_says_so", 400, {}, "Bad Request", {false, true},
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\nConnection: close\r\n\r\nBad Request"},
        {"no_content_has_no_length_nor_body", 204, {}, "ignored", {},
         "HTTP/1.1 204 No Content\r\n\r\n"},
        {"not_modified_has_no_length_nor_body", 304, {}, "ignored", {}, "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {"handler_framing_headers_are_replaced", 200,
         {{"Content-Length", "99"}, {"transfer-encoding", "chunked"}, {"Connection", "keep-alive"}, {"date", "x"}},
         "ab", {}, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab"},
        {"repeated_names_are_kept", 200, {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}, "", {},
         "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nset-cookie: b=2\r\nContent-Length: 0\r\n\r\n"},
        {"line_breaks_never_go_out", 200,
         {{"x-a", "1\r\nx-injected: 1"}, {"x-b\r\n", "2"}, {"x c", "3"}, {"", "4"}, {"x-ok", "5"}}, "", {},
         "HTTP/1.1 200 OK\r\nx-ok: 5\r\nContent-Length: 0\r\n\r\n"},
        {"unknown_code_has_empty_reason", 299, {}, "", {}, "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n"},
        {"code_out_of_range_is_500", 42, {}, "x", {},
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1\r\n\r\nx"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray reply = encodeReply(row.status, row.headers, row.body, row.framing);
        EXPECT_EQ(withoutDate(reply).toStdString(), row.expected.toStdString());
        // Checked apart, since the comparison above has the Date line removed.
        EXPECT_TRUE(reply.contains("\r\nDate: "));
    }
}

TEST(ReplyBytes, UnsafeHeadersAreCounted)
{
    // Starts at -1 so that a count never written cannot pass.
    int dropped = -1;
    // The explicit size 3 keeps the zero byte inside x-c; it and x-a are the two dropped.
    encodeReply(200, {{"x-a", "1\n"}, {"x-b", "2"}, {"x-c", QByteArray("a\0b", 3)}}, "", {}, &dropped);
    EXPECT_EQ(dropped, 2);
}

TEST(ReplyBytes, DateIsInHttpFormWhateverTheLocale)
{
    // Holds the process-wide default locale, which must be put back for the tests that follow.
    // Keep the checks in between as EXPECT: a failed ASSERT would return before the restore.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German));
    {
        tarvex::FixedClockScope clock(784111777000); // 1994-11-06 08:49:37 UTC
        EXPECT_EQ(httpDate(), "Sun, 06 Nov 1994 08:49:37 GMT");
        tarvex::Clock::advanceMs(1000);
        EXPECT_EQ(httpDate(), "Sun, 06 Nov 1994 08:49:38 GMT");
    }
    QLocale::setDefault(previous);
}

TEST(ReplyBytes, ContinueAndReasons)
{
    // Compared in full: the interim reply has no Date or Content-Length line.
    EXPECT_EQ(continueReply(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(reasonPhrase(431), "Request Header Fields Too Large");
    EXPECT_EQ(reasonPhrase(413), "Payload Too Large");
}
