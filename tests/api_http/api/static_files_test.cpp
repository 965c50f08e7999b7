// Static files with curl: what is served from the directory, and everything that is refused:
// traversal, links out of the directory, directories and other non-files, methods.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <sys/stat.h>
#include <unistd.h>

#include "api_fixture.h"

using namespace apitest;

namespace {

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// A directory of the shape a deployment has, plus the traps.
void fillUi(const ApiServer& server)
{
    const QString ui = server.uiDir();
    writeFile(ui + "/index.html", "<html>index</html>");
    writeFile(ui + "/app.js", "var app;");
    writeFile(ui + "/lib/app.min.js", "var min;");
    writeFile(ui + "/style.css", "body {}");
    writeFile(ui + "/empty.txt", "");
    writeFile(ui + "/a..b.js", "dots");
    writeFile(ui + "/sub/inner.html", "<p>inner</p>");
    writeFile(ui + "/api/nosuchroute", "a file named like a route");
    writeFile(server.outsideDir() + "/secret.html", "secret");
    ASSERT_EQ(::symlink(qPrintable(server.outsideDir() + "/secret.html"), qPrintable(ui + "/out.html")), 0);
    ASSERT_EQ(::symlink(qPrintable(server.outsideDir()), qPrintable(ui + "/outdir")), 0);
    ASSERT_EQ(::symlink("index.html", qPrintable(ui + "/link.html")), 0);
    ASSERT_EQ(::mkfifo(qPrintable(ui + "/pipe.html"), 0644), 0);
}

} // namespace

TEST(HttpApiStaticFiles, ServesFilesUnderTheDirectory)
{
    ApiServer server;
    fillUi(server);
    struct Case {
        const char* path;
        const char* body;
        const char* contentType; // null: no content-type header
    };
    const Case cases[] = {
        {"/", "<html>index</html>", "text/html"},
        {"/index.html?x=1", "<html>index</html>", "text/html"},
        {"/app.js", "var app;", "application/javascript"},
        {"/lib/app.min.js", "var min;", nullptr},
        {"/style.css", "body {}", nullptr},
        {"/empty.txt", "", nullptr},
        {"/sub/inner.html", "<p>inner</p>", "text/html"},
        {"/%73ub/inner.html", "<p>inner</p>", "text/html"},
        {"/link.html", "<html>index</html>", "text/html"},
        {"/api/nosuchroute", "a file named like a route", nullptr},
    };
    for (const Case& c : cases) {
        const Reply r = curl("GET", server.url(c.path));
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.body, QByteArray(c.body)) << c.path;
        if (c.contentType)
            EXPECT_EQ(r.headers.value("content-type"), QByteArrayList{c.contentType}) << c.path;
        else
            EXPECT_FALSE(r.headers.contains("content-type")) << c.path;
    }
}

TEST(HttpApiStaticFiles, RefusesWhatIsNoFileUnderTheDirectory)
{
    ApiServer server;
    fillUi(server);
    const char* refused[] = {
        "/../x",           "/%2e%2e/x",         "/a/..b",          "/a..b.js",
        "/out.html",       "/outdir/secret.html", "/sub/",         "/sub",
        "/pipe.html",      "/missing.html",     "/INDEX.HTML",     "/index.html%00.js",
        "/..%2f" "secret.html", "//etc/passwd",
    };
    for (const char* path : refused) {
        const Reply r = curl("GET", server.url(path));
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "File not found") << path;
        EXPECT_FALSE(r.headers.contains("content-type")) << path;
    }
}

TEST(HttpApiStaticFiles, MissingDirectoryServesNothing)
{
    ApiServer server;
    writeFile(server.uiDir() + "/index.html", "x");
    QDir(server.uiDir()).removeRecursively();
    const Reply r = curl("GET", server.url("/"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "File not found");
}

TEST(HttpApiStaticFiles, OnlyGetIsServed)
{
    ApiServer server;
    fillUi(server);
    const Reply post = curl("POST", server.url("/"), "x");
    EXPECT_EQ(post.status, 404);
    EXPECT_EQ(post.body, "method not found "); // with its trailing blank
    for (const char* method : {"PUT", "DELETE", "OPTIONS"}) {
        const Reply r = curl(method, server.url("/index.html"));
        EXPECT_EQ(r.status, 404) << method;
        EXPECT_EQ(r.body, "method not found") << method;
    }
    EXPECT_EQ(curl("HEAD", server.url("/")).status, 404);
}

TEST(HttpApiStaticFiles, AFileCutShortWhileItIsSentEndsTheConnectionBeforeItsLength)
{
    // A large file is read as the client takes it: when it is cut short meanwhile (replaced by a
    // deployment, say), its announced length cannot be kept, and the connection is cut rather
    // than the reply made up or left hanging.
    ApiServer server;
    constexpr int kSize = 32 * 1024 * 1024; // more than loopback's socket buffers take
    const QString path = server.uiDir() + "/large.bin";
    writeFile(path, QByteArray(kSize, 'x'));
    httptest::RawClient client(server.port());
    client.holdBackReading();
    client.send("GET /large.bin HTTP/1.1\r\nHost: t\r\n\r\n");
    const QByteArray head = client.readAtLeast(12);
    ASSERT_EQ(httptest::statusOf(head), 200);
    ASSERT_TRUE(QFile::resize(path, 0));
    const QByteArray reply = client.readUntilClosed(60000); // the head included
    EXPECT_TRUE(client.closedByServer());
    EXPECT_LT(httptest::bodyOf(reply).size(), kSize);
    EXPECT_EQ(httptest::bodyOf(reply).count('x'), httptest::bodyOf(reply).size()) << "only the file's own bytes";
}
