// The server with the clients people use: curl and Python's http.client. Keep-alive,
// pipelining, chunked upload, 100-continue, HTTP/1.0, HEAD and large headers.
#include "server_fixture.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>
#include <gtest/gtest.h>

using namespace httptest;

namespace {

// Runs the server against real client processes, curl and Python scripts, and checks both what the
// client printed and what the server did. Each test builds a Recorder, then a ServerThread on it,
// so the server is destroyed before the log it reports to. The client gets the server's port, and
// its output is compared with the expected text or parsed as the JSON that /echo returns. Where
// order matters, or a handler must not run, the Recorder's events are checked as well, since the
// client cannot see those.
QJsonObject json(const QByteArray& text)
{
    // Text that is no JSON object gives an empty object here, so a bad reply shows up as a failed
    // field comparison in the test, not as a crash.
    return QJsonDocument::fromJson(text).object();
}

QString md5(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// A file of `size` varied bytes for curl to upload.
QString bodyFile(QTemporaryFile& file, int size, QByteArray* content)
{
    content->resize(size);
    // 7 * i alone would repeat every 256 bytes; adding i / 251 shifts the pattern, so a lost or
    // swapped block changes the MD5. For example, byte 0 is 0, while byte 256 is (1792 + 1) & 0xff
    // = 1.
    for (int i = 0; i < size; ++i)
        (*content)[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    // The file has a name only once it is open. The caller owns `file` and must keep it alive
    // until curl has finished, because its destructor removes the file.
    EXPECT_TRUE(file.open());
    file.write(*content);
    // curl reads the file by its path from another process, so bytes still in this process's
    // buffer would be missing from the upload.
    file.flush();
    return file.fileName();
}

} // namespace

TEST(ServerWithClients, CurlGetShowsRequestAsSent)
{
    Recorder recorder;
    ServerThread server(recorder);
    const ProcessResult r = runCurl({"-H", "X-Test: Value", server.url("/%65cho?x=1&y=a%20b")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject echo = json(r.out);
    EXPECT_EQ(echo["method"].toString(), "GET");
    // %65 is an escaped "e" and %20 a space: the path and the query come back decoded, and the
    // header names in lower case.
    EXPECT_EQ(echo["path"].toString(), "/echo");
    EXPECT_EQ(echo["query"].toString(), "x=1&y=a b");
    EXPECT_EQ(echo["headers"].toObject()["x-test"].toString(), "Value");
    EXPECT_EQ(echo["headers"].toObject()["host"].toString(), QString("127.0.0.1:%1").arg(server.port()));
    EXPECT_EQ(echo["remote"].toString(), "127.0.0.1");
}

TEST(ServerWithClients, KeepAliveServesEveryRequestOnOneConnection)
{
    Recorder recorder;
    ServerThread server(recorder);
    // curl reuses its connection for the second URL.
    const ProcessResult curl = runCurl({"-w", "\\n", server.url("/echo?1"), server.url("/echo?2")});
    ASSERT_EQ(curl.exitCode, 0) << curl.err.toStdString();
    // curl itself turns the \n given to -w into a newline after each transfer, which puts the two
    // JSON replies on separate lines.
    const QList<QByteArray> lines = curl.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    // The same client port in both replies means the same TCP connection; a reconnect would
    // normally come from another port.
    EXPECT_EQ(json(lines[0])["remote_port"], json(lines[1])["remote_port"]);

    // http.client: three requests on one connection, each answered; the earlier request and
    // response are gone once the next request has begun.
    const char* script = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
for path in ('/a', '/b', '/c'):
    c.request('GET', path)
    r = c.getresponse()
    print(r.status, r.read().decode())
    first = first if path != '/a' else c.sock
print('one connection', c.sock is first)
)";
    const ProcessResult py = runPython(script, server.port());
    // http.client reconnects silently if the server closes, so three good replies alone would
    // prove nothing; the script also checks that its socket object is still the first one.
    EXPECT_EQ(py.out, "200 /a\n200 /b\n200 /c\none connection True\n");
    EXPECT_TRUE(recorder.inOrder({"handler /a", "reply /a", "response-gone /a", "handler /b"}));
    EXPECT_TRUE(recorder.inOrder({"request-gone /a", "handler /b", "request-gone /b", "handler /c"}));
}

TEST(ServerWithClients, PipelinedRequestsAreAnsweredInOrderBehindASlowOne)
{
    Recorder recorder;
    ServerThread server(recorder);
    // Three requests in one write; the first is answered 300 ms after it arrived, the others at
    // once. Replies are read back through one buffered file, in order.
    const char* script = R"(
import http.client, socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'GET /slow?ms=300 HTTP/1.1\r\nHost: t\r\n\r\n'
          b'POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc'
          b'GET /fast HTTP/1.1\r\nHost: t\r\n\r\n')
f = s.makefile('rb')
for _ in range(3):
    status = f.readline().split()[1].decode()
    headers = http.client.parse_headers(f)
    body = f.read(int(headers['Content-Length']))
    print(status, body[:20].decode())
)";
    const ProcessResult py = runPython(script, server.port());
    // The second line is the first 20 characters of the echo's JSON: 13 up to the opening quote of
    // the hash, then 7 digits of the MD5 of "abc". They match only if the body was cut exactly
    // between its two neighbours in the stream.
    EXPECT_EQ(py.out, "200 slow\n200 {\"body_md5\":\"9001509\n200 /fast\n");
    // The next request is not even looked at before the slow reply has gone out.
    EXPECT_TRUE(recorder.inOrder({"handler /slow", "end /slow", "reply /slow", "response-gone /slow",
                                  "handler /echo", "reply /echo", "handler /fast"}));
}

TEST(ServerWithClients, ChunkedUploadArrivesWhole)
{
    Recorder recorder;
    ServerThread server(recorder);
    QByteArray content;
    QTemporaryFile file;
    const QString path = bodyFile(file, 300000, &content);
    // The empty "Expect:" stops curl from asking for 100-continue, which has its own test, and
    // --data-binary sends the file without stripping newlines.
    const ProcessResult curl = runCurl({"-H", "Transfer-Encoding: chunked", "-H", "Expect:", "--data-binary",
                                        "@" + path, server.url("/echo")});
    ASSERT_EQ(curl.exitCode, 0) << curl.err.toStdString();
    const QJsonObject echo = json(curl.out);
    EXPECT_EQ(echo["headers"].toObject()["transfer-encoding"].toString(), "chunked");
    EXPECT_EQ(echo["body_size"].toInt(), content.size());
    EXPECT_EQ(echo["body_md5"].toString(), md5(content));

    // http.client sends an iterable body in chunks of its own sizes.
    const char* script = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
c.request('POST', '/echo', body=iter([b'a' * 10, b'', b'b' * 70000, b'c']), encode_chunked=True)
r = c.getresponse()
print(r.status, r.read().decode())
)";
    const ProcessResult py = runPython(script, server.port());
    // http.client skips the empty piece, since a chunk of length zero would end the body; 10 +
    // 70000 + 1 bytes must arrive.
    const QByteArray expected = QByteArray(10, 'a') + QByteArray(70000, 'b') + "c";
    ASSERT_TRUE(py.out.startsWith("200 ")) << py.out.toStdString();
    EXPECT_EQ(json(py.out.mid(4))["body_md5"].toString(), md5(expected));
}

TEST(ServerWithClients, ExpectContinueGetsTheInterimAnswerThenTheBody)
{
    Recorder recorder;
    http_server_settings limits;
    limits.max_body_bytes = 200000;
    ServerThread server(recorder, limits);
    QByteArray content;
    QTemporaryFile file;
    const QString path = bodyFile(file, 150000, &content);
    // By default curl sends the body after about a second without an interim answer; ten seconds
    // makes it really wait for one. -v writes the received header lines to stderr, hence the
    // checks on `err`.
    const ProcessResult ok = runCurl({"-v", "-H", "Expect: 100-continue", "--expect100-timeout", "10",
                                      "--data-binary", "@" + path, server.url("/echo")});
    ASSERT_EQ(ok.exitCode, 0) << ok.err.toStdString();
    EXPECT_TRUE(ok.err.contains("< HTTP/1.1 100 Continue")) << ok.err.toStdString();
    EXPECT_EQ(json(ok.out)["body_md5"].toString(), md5(content));

    // Above the limit the final answer comes instead of the interim one, and no handler runs.
    QByteArray large;
    QTemporaryFile largeFile;
    const QString largePath = bodyFile(largeFile, 250000, &large);
    const ProcessResult refused = runCurl({"-v", "-H", "Expect: 100-continue", "--expect100-timeout", "10",
                                           "--data-binary", "@" + largePath, server.url("/refused")});
    EXPECT_TRUE(refused.err.contains("< HTTP/1.1 413 Payload Too Large")) << refused.err.toStdString();
    EXPECT_FALSE(refused.err.contains("100 Continue"));
    EXPECT_EQ(recorder.count("handler /refused"), 0);
}

TEST(ServerWithClients, Http10IsAnsweredAndClosed)
{
    Recorder recorder;
    ServerThread server(recorder);
    const ProcessResult curl = runCurl({"--http1.0", "-i", server.url("/old")});
    ASSERT_EQ(curl.exitCode, 0) << curl.err.toStdString();
    EXPECT_TRUE(curl.out.startsWith("HTTP/1.1 200 OK\r\n")) << curl.out.toStdString();
    EXPECT_TRUE(curl.out.contains("\r\nConnection: close\r\n"));
    EXPECT_TRUE(curl.out.endsWith("\r\n\r\n/old"));

    // Even when the client asks to keep it alive, an HTTP/1.0 connection ends after one reply.
    const char* script = R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(10)
s.sendall(b'GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /two HTTP/1.0\r\n\r\n')
data = b''
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print(data.count(b'HTTP/1.1 200'), data.endswith(b'/one'))
)";
    // Both requests go out in one write, and the script reads until the server closes. If it never
    // closed, the 10 s timeout would raise and the output would not match.
    EXPECT_EQ(runPython(script, server.port()).out, "1 True\n");
    EXPECT_EQ(recorder.count("handler /two"), 0);
}

TEST(ServerWithClients, HeadGetsTheLengthButNoBody)
{
    Recorder recorder;
    ServerThread server(recorder);
    const char* script = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
c.request('HEAD', '/big?size=1234')
r = c.getresponse()
print(r.status, r.getheader('Content-Length'), len(r.read()))
c.request('GET', '/after')
r = c.getresponse()
print(r.status, r.read().decode())
)";
    // The second request on the same connection is the real check: body bytes wrongly sent after
    // the HEAD reply would be read as the start of the next response.
    EXPECT_EQ(runPython(script, server.port()).out, "200 1234 0\n200 /after\n");
}

TEST(ServerWithClients, HundredKilobyteHeaderWithinAndAboveTheLimit)
{
    Recorder recorder;
    http_server_settings limits;
    limits.max_header_bytes = 128 * 1024; // above the parser's own 80 KB
    ServerThread server(recorder, limits);
    const QByteArray value(100 * 1000, 'h');
    // 100000 bytes fit under the limit of 131072. The 140000-byte header further down is built
    // inside Python from its size, as Linux does not accept a single argument of 128 KiB or more.
    const ProcessResult within = runCurl({"-H", "X-Big: " + QString::fromLatin1(value), server.url("/echo")});
    ASSERT_EQ(within.exitCode, 0) << within.err.toStdString();
    EXPECT_EQ(json(within.out)["headers"].toObject()["x-big"].toString().size(), value.size());

    // 140 kB is above the limit: 431, the connection closed, no handler.
    const char* script = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
c.putrequest('GET', '/too-big')
c.putheader('X-Big', 'h' * int(sys.argv[2]))
c.endheaders()
r = c.getresponse()
print(r.status, r.getheader('Connection'), r.read().decode())
)";
    EXPECT_EQ(runPython(script, server.port(), {"140000"}).out,
              "431 close Request Header Fields Too Large\n");
    EXPECT_EQ(recorder.count("handler /too-big"), 0);

    // With the default limit (80 KiB) the same 100 kB header is refused.
    Recorder defaults;
    ServerThread defaultServer(defaults);
    // 100000 bytes exceed 80 * 1024 = 81920, so the size accepted above under the raised limit now
    // gets 431.
    EXPECT_EQ(runPython(script, defaultServer.port(), {"100000"}).out,
              "431 close Request Header Fields Too Large\n");
}
