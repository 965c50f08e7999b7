#include "http_server.h"

#include "clock.h"
#include "logger.h"
#include "open_file_limit.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace tarvex::http {

namespace {

// At most one line per kind of refusal in this time; the next line counts what it passed over.
constexpr qint64 kRefusalReportMs = 10000;

int overallCap(const http_server_settings& limits)
{
    return limits.max_connections > 0 ? limits.max_connections : defaultConnectionCap(openFileLimit());
}

} // namespace

HttpServer::HttpServer(const http_server_settings& limits, QObject* parent)
    : QObject(parent), tcp_(new QTcpServer(this)), limits_(limits),
      quota_(overallCap(limits), limits.max_connections_per_address), overallRefusals_(kRefusalReportMs),
      addressRefusals_(kRefusalReportMs)
{
    connect(tcp_, &QTcpServer::newConnection, this, &HttpServer::acceptPending);
}

// The connections (children) go after this body, when the QObject base no longer delivers
// their `destroyed` to this object: nothing reaches the quota once it is gone.
HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress& address, quint16 port, RequestHandler handler)
{
    handler_ = std::make_shared<const RequestHandler>(std::move(handler));
    if (!tcp_->listen(address, port))
        return false;
    log_operator(_logger(), INFORM) << "HTTP API takes at most " << quota_.maxOpen() << " connections, "
                                    << quota_.maxPerAddress() << " from one address";
    return true;
}

bool HttpServer::isListening() const
{
    return tcp_->isListening();
}

quint16 HttpServer::serverPort() const
{
    return tcp_->serverPort();
}

QString HttpServer::errorString() const
{
    return tcp_->errorString();
}

void HttpServer::close()
{
    tcp_->close();
}

void HttpServer::acceptPending()
{
    while (QTcpSocket* socket = tcp_->nextPendingConnection()) {
        const QString address = peerAddressText(socket->peerAddress());
        const ConnectionQuota::Verdict verdict = quota_.admit(address);
        if (verdict != ConnectionQuota::Verdict::Admitted) {
            refuse(socket, address, verdict);
            continue;
        }
        // Owned by the server; deletes itself when its socket is gone.
        auto* connection = new HttpConnection(socket, limits_, handler_, this);
        connect(connection, &QObject::destroyed, this, [this, address] { quota_.release(address); });
    }
}

void HttpServer::refuse(QTcpSocket* socket, const QString& address, ConnectionQuota::Verdict verdict)
{
    socket->abort();
    delete socket;
    const bool overall = verdict == ConnectionQuota::Verdict::OverallCapReached;
    const qint64 refused = (overall ? overallRefusals_ : addressRefusals_).count(tarvex::Clock::nowMs());
    if (refused == 0)
        return;
    log_operator line(_logger(), WARNING);
    line << "HTTP connection of " << address << " refused: ";
    if (overall)
        line << "the cap of " << quota_.maxOpen() << " open connections (HTTP_MAX_CONNECTIONS) is reached";
    else
        line << "the cap of " << quota_.maxPerAddress()
             << " open connections from one address (HTTP_MAX_CONNECTIONS_PER_ADDRESS) is reached";
    line << "; " << refused << " refused so since the last such line, at most one line every "
         << kRefusalReportMs / 1000 << " s";
}

} // namespace tarvex::http
