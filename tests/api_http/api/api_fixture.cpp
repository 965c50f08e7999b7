/*
 * Starts a real HTTP server on a loopback port, in a thread of its own, and asks it through curl
 * or a bare socket; one parser reads both kinds of answer. The server's command table leads to two
 * kinds of handler, and both call one function that turns the request's "do" into a result or an
 * exception, so a test picks the outcome in its request.
 */
#include "api_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryFile>
#include <atomic>
#include <stdexcept>

#include "blocking_call.h"
#include "command_table.h"
#include "exceptions.h"
#include "handler_runner.h"
#include "http_server.h"
#include "promise.h"
#include "request_refused.h"
#include "route_table.h"

namespace apitest {

namespace {

// Raised on handler threads and read by the test's, hence atomic. Nothing sets it back to zero, so
// a test compares it with a reading taken before.
std::atomic<int> sleeps_finished{0};

QJsonDocument scripted(const model::command& cmd)
{
    const QJsonObject data = cmd.data.object();
    const QString act = data.value("do").toString();
    if (act == "not_authorized")
        throw not_authorized("Operation not permited");
    if (act == "no_api_key")
        throw no_api_key_in_db("k1, k2");
    if (act == "message")
        throw MessageException("plain failure");
    if (act == "db_error")
        throw db_general_error("SELECT 1", "disk I/O error");
    if (act == "no_dev")
        throw no_dev_in_db(12345);
    if (act == "no_bs")
        throw no_bs_in_db(7300);
    if (act == "no_tag")
        throw not_stored(QStringLiteral("DL_APP message id not exists: nope"));
    if (act == "tag_taken")
        throw already_exists(QStringLiteral("DL_APP message id already exists: t1"));
    if (act == "refused_field")
        throw request_refused(QStringLiteral("\"limit\" must be a whole number"));
    if (act == "runtime")
        throw std::runtime_error("runtime text");
    if (act == "unknown")
        throw 42;
    if (act == "null")
        return QJsonDocument();
    if (act == "sleep") {
        // ms is read as text: "200" sleeps 200 ms, while a JSON number gives an empty string and
        // so 0.
        QThread::msleep(static_cast<unsigned long>(data.value("ms").toString().toInt()));
        ++sleeps_finished;
    }
    return QJsonDocument(QJsonObject{{"data", data},
                                     {"msg_type", cmd.msg_type},
                                     {"sender", cmd.sender},
                                     {"cmd_id_null", cmd.cmd_id.isNull()}});
}

struct PoolHandler {
    static std::shared_ptr<PoolHandler> create(const command_services&) { return std::make_shared<PoolHandler>(); }
    // "written": the echo as a text the handler wrote itself, as long lists are.
    command_reply exec(const model::command& cmd)
    {
        // The failures throw here, before "written" is looked at; scripted() does not know that
        // word and so gives its echo.
        const QJsonDocument doc = scripted(cmd);
        if (cmd.data.object().value("do").toString() == "written")
            return command_reply::written(doc.toJson(QJsonDocument::Compact));
        return doc;
    }
};

struct DirectHandler {
    static std::shared_ptr<DirectHandler> create(const command_services&) { return std::make_shared<DirectHandler>(); }
    tarvex::Promise<QJsonDocument> exec(const model::command& cmd)
    {
        const QString act = cmd.data.object().value("do").toString();
        if (act == "throw_now")
            throw not_authorized("refused at once");
        // The resolver is a temporary that is gone once exec returns, so nobody is left to settle
        // the promise.
        if (act == "never")
            return tarvex::Resolver<QJsonDocument>().promise();
        if (act == "reject_foreign")
            return tarvex::Promise<QJsonDocument>::rejected(std::make_exception_ptr(7));
        // What scripted() throws becomes a rejection here, so "throw_now" is the one case where
        // exec itself throws.
        try {
            return tarvex::Promise<QJsonDocument>::resolved(scripted(cmd));
        } catch (...) {
            return tarvex::Promise<QJsonDocument>::rejected(std::current_exception());
        }
    }
};

std::vector<command_row> rows()
{
    std::vector<command_row> out;
    QStringList names;
    for (const tarvex::http::http_route& route : tarvex::http::commandRoutes())
        names << route.get_command << route.post_command;
    names.removeDuplicates();
    for (const QString& name : names) {
        const bool direct = name == "dl" || name == "prot" || name == "send_dl";
        out.push_back({name, direct ? build_runner<DirectHandler> : build_runner<PoolHandler>, AccessKind::no_check,
                       true});
    }
    out.push_back({"create_queue", build_runner<PoolHandler>, AccessKind::no_check, false});
    return out;
}

Reply parseDump(const QByteArray& bytes)
{
    // curl -D - : every head (an interim 100 included), then the body.
    Reply r;
    int pos = 0;
    // With a 100 Continue head before a 200 one, the first pass stores 100 and goes on, the second
    // stores 200 and stops. Without a blank line the status stays 0 and all bytes count as body.
    for (;;) {
        const int headEnd = bytes.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            break;
        const QList<QByteArray> lines = bytes.mid(pos, headEnd - pos).split('\n');
        r.status = lines.value(0).mid(9, 3).toInt();
        r.headers.clear();
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                r.headers[lines[i].left(colon).trimmed().toLower()] << lines[i].mid(colon + 1).trimmed();
        }
        pos = headEnd + 4;
        if (r.status != 100)
            break;
    }
    r.body = bytes.mid(pos);
    return r;
}

} // namespace

int finishedSleeps()
{
    return sleeps_finished.load();
}

const CommandTable& testTable()
{
    static const CommandTable table(rows());
    return table;
}

ApiServer::ApiServer(const http_api_settings& tokens, const tarvex::http::http_api_timing& timing)
{
    api_ = std::make_unique<tarvex::http::HttpApi>(command_services(), tokens, testTable());
    api_->setTiming(timing);
    api_->setUiDirectory(ui_.path());
    // It has no parent, as an object with one cannot be moved to another thread. Listening and
    // reading the port come before the move, while this thread still owns the server; port 0 lets
    // the system choose a free one.
    server_ = new tarvex::http::HttpServer();
    EXPECT_TRUE(server_->listen(QHostAddress::LocalHost, 0, api_->requestHandler(), api_->headAdmission()));
    port_ = server_->serverPort();
    server_->moveToThread(&thread_);
    thread_.start();
}

ApiServer::~ApiServer()
{
    tarvex::http::HttpServer* server = server_;
    // The server is deleted in its own thread while that thread's event loop still runs, so this
    // must come before quit(). api_ is a member and goes only after the thread has ended, so the
    // server never outlives it.
    testenv::runBlockingThere(server, [server] { delete server; });
    thread_.quit();
    thread_.wait();
}

QString ApiServer::url(const QString& pathAndQuery) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(pathAndQuery);
}

Reply curl(const QString& method, const QString& url, const QByteArray& body, const QStringList& extraArgs)
{
    QStringList args{"-g", "--path-as-is", "-D", "-"};
    // With -X HEAD curl would wait for the body that a HEAD reply announces but does not send.
    if (method == "HEAD")
        args << "-I";
    else
        args << "-X" << method;
    QTemporaryFile bodyFile;
    // A null body sends none; an empty one that is not null still goes out as data of zero bytes.
    if (!body.isNull()) {
        EXPECT_TRUE(bodyFile.open());
        bodyFile.write(body);
        bodyFile.flush();
        args << "--data-binary" << ("@" + bodyFile.fileName());
    }
    args << extraArgs << url;
    QElapsedTimer t;
    t.start();
    const httptest::ProcessResult p = httptest::runCurl(args);
    EXPECT_EQ(p.exitCode, 0) << p.err.toStdString();
    Reply r = parseDump(p.out);
    r.elapsedMs = t.elapsed();
    return r;
}

Reply raw(quint16 port, const QByteArray& request)
{
    httptest::RawClient client(port);
    client.send(request);
    return parseDump(client.readUntilClosed());
}

} // namespace apitest
