// Where the relay finds the end of a WebSocket request head, and where it gives up on one: each
// head fed whole, byte by byte and in pieces of a few bytes, with the same verdict.
#include "upgrade_head.h"

#include <QByteArray>
#include <gtest/gtest.h>

namespace {

using progress = upgrade_head_scan::progress;

const QByteArray kRequestLine = "GET /?token=abc HTTP/1.1\r\n";

QByteArray headerOf(qint64 lineBytes) // a header line of `lineBytes` before its line feed, "\r" included
{
    return "X-Pad: " + QByteArray(int(lineBytes - 8), 'a') + "\r\n";
}

} // namespace

TEST(UpgradeHead, EndsAtItsFirstEmptyLineWithinItsBoundsAndGivesUpPastThem)
{
    const qint64 line = upgrade_head_scan::kMaxLineBytes;
    const qint64 head = upgrade_head_scan::kMaxHeadBytes;
    // Header lines of `line` bytes until `total` bytes of head, the empty line included.
    const auto padded = [&](qint64 total) {
        QByteArray h = kRequestLine;
        while (total - h.size() - 2 > line + 1)
            h += headerOf(line);
        return h + headerOf(total - h.size() - 2 - 1) + "\r\n";
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        progress expected;
        qint64 looked; // bytes looked at when it stopped
    } cases[] = {
        {"a browser's head", kRequestLine + "Host: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         progress::whole, 0},
        {"bare line feeds", "GET / HTTP/1.1\nHost: relay\n\n", progress::whole, 0},
        {"an empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", progress::whole, 2},
        {"a return alone ends no line", kRequestLine + "Host: a\r\r\nX: \r\n", progress::more, 0},
        {"a line of the most bytes", kRequestLine + headerOf(line) + "\r\n", progress::whole, 0},
        {"a line one byte longer", kRequestLine + headerOf(line + 1) + "\r\n", progress::line_too_long,
         kRequestLine.size() + line + 1},
        {"a line that never ends", kRequestLine + QByteArray(int(3 * line), 'x'), progress::line_too_long,
         kRequestLine.size() + line + 1},
        {"a head of the most bytes", padded(head), progress::whole, head},
        {"a head one byte longer", padded(head + 1), progress::head_too_long, head + 1},
        {"header lines that never end", kRequestLine + headerOf(100).repeated(1000), progress::head_too_long,
         head + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 looked = c.looked != 0 ? c.looked : c.bytes.size();
        for (int piece : {int(c.bytes.size()), 1, 7, 4096}) {
            upgrade_head_scan scan;
            progress p = progress::more;
            for (int at = 0; at < c.bytes.size(); at += piece)
                p = scan.feed(c.bytes.constData() + at, qMin(piece, int(c.bytes.size()) - at));
            EXPECT_EQ(p, c.expected) << "in pieces of " << piece;
            if (p == progress::more)
                continue;
            EXPECT_EQ(scan.bytes(), looked) << "in pieces of " << piece;
            // Nothing after its end counts.
            EXPECT_EQ(scan.feed("more\r\n\r\n", 8), c.expected);
            EXPECT_EQ(scan.bytes(), looked);
        }
    }
    EXPECT_EQ(upgrade_head_scan::why(progress::line_too_long),
              "a line of its WebSocket request head passed 8192 bytes");
    EXPECT_EQ(upgrade_head_scan::why(progress::head_too_long), "its WebSocket request head passed 32768 bytes");
}
