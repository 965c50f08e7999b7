/*
 * Builds the limits and counters that the connections share, opens the listener and turns each
 * socket the gate admits into a connection. listen() puts the handler and the admission into
 * shared_ before the port opens, because acceptPending() passes shared_ to each connection it
 * makes. Accepting runs from the event loop: the listener's signal queues acceptPending(), which
 * empties the listener's queue. Limits left at zero or below are first resolved to derived
 * defaults by the helpers at the top.
 */
#include "http_server.h"

#include "accept_pause.h"
#include "descriptor_budget.h"
#include "listen_backlog.h"
#include "logger.h"
#include "open_file_limit.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace tarvex::http {

namespace {

int overallCap(const http_server_settings& limits)
{
    return limits.max_connections > 0 ? limits.max_connections : defaultConnectionCap(openFileLimit());
}

// A share of zero or less is derived from both the total and the largest single body, so changing
// either setting can move this default.
qint64 bodyShareOfAddress(const http_server_settings& limits)
{
    return limits.max_buffered_body_bytes_per_address > 0
        ? limits.max_buffered_body_bytes_per_address
        : BodyBudget::defaultAddressShare(limits.max_buffered_body_bytes, limits.max_body_bytes);
}

qint64 roomKeptForSmallBodies(const http_server_settings& limits)
{
    return limits.small_body_room > 0 ? limits.small_body_room
                                      : BodyBudget::defaultKeptForSmall(limits.max_buffered_body_bytes,
                                                                                limits.max_body_bytes);
}

} // namespace

// Members are initialised in the order the class declares them: the listener comes first because
// the accept pause takes it, and the gate comes after shared_. The budgets are held by shared
// pointers, so a connection that outlives the server still has them.
HttpServer::HttpServer(const http_server_settings& limits, QObject* parent)
    : QObject(parent), tcp_(new QTcpServer(this)), limits_(limits),
      shared_{nullptr, nullptr, nullptr,
              std::make_shared<BodyBudget>(limits.max_buffered_body_bytes, bodyShareOfAddress(limits),
                                           roomKeptForSmallBodies(limits), limits.body_timeout_msec),
              std::make_shared<UnsentReplies>(limits.max_unsent_reply_bytes_per_address,
                                              limits.max_unsent_reply_bytes, limits.reply_min_bytes_per_sec,
                                              limits.reply_timeout_msec),
              std::make_shared<RequestRefusals>(), std::make_shared<FilePieces>()},
      gate_(new ConnectionGate(ConnectionQuota(overallCap(limits), limits.max_connections_per_address),
                               {QStringLiteral("HTTP connection"), QStringLiteral("HTTP_MAX_CONNECTIONS"),
                                QStringLiteral("HTTP_MAX_CONNECTIONS_PER_ADDRESS")},
                               this)),
      acceptPause_(new AcceptPause(tcp_, QStringLiteral("HTTP API")))
{
    // The gate did not exist yet when shared_ was built, so its pointer is filled in here, before
    // a connection can be made.
    shared_.gate = gate_;
    // Queued: Qt accepts a turn's worth first (listen_backlog.h).
    connect(tcp_, &QTcpServer::newConnection, this, &HttpServer::acceptPending, Qt::QueuedConnection);
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress& address, quint16 port, RequestHandler handler, HeadAdmission admission)
{
    shared_.handler = std::make_shared<const RequestHandler>(std::move(handler));
    // An admission not given becomes a null pointer, not a pointer to an empty function, so a null
    // test is enough to tell whether there is one.
    shared_.admission = admission ? std::make_shared<const HeadAdmission>(std::move(admission)) : nullptr;
    if (!tcp_->listen(address, port))
        return false;
    paceListener(*tcp_);
    // The figures are read back from the gate and the budgets, so derived defaults appear as the
    // numbers in force.
    log_operator(_logger(), INFORM) << "HTTP API takes at most " << maxConnections() << " connections, "
                                    << maxConnectionsPerAddress() << " from one address, and holds at most "
                                    << shared_.bodies->cap() << " bytes of request bodies, "
                                    << shared_.bodies->addressShare() << " from one address, "
                                    << shared_.bodies->keptForSmall() << " kept for bodies of at most "
                                    << BodyBudget::kSmallBody << " bytes, and " << shared_.unsent->ceiling()
                                    << " bytes of unread replies, " << shared_.unsent->addressShare()
                                    << " for one address; its connections count in the "
                                    << descriptor_budget::ofProcess().ceiling()
                                    << " descriptors that clients may hold";
    return true;
}

bool HttpServer::isListening() const
{
    return tcp_->isListening();
}

// After listening on port 0, where the system picks a free port, this tells which one it picked.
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
    // Several connections may be waiting when one queued call runs. If three came in, the first
    // call takes all three and the calls queued for the others find nothing and return.
    while (QTcpSocket* socket = tcp_->nextPendingConnection()) {
        // Reported before the gate decides, since a socket the gate turns away was still accepted
        // successfully.
        acceptPause_->accepted();
        if (!gate_->admit(socket))
            continue;
        // Owned by the server; deletes itself when its socket is gone.
        new HttpConnection(socket, limits_, shared_, this);
    }
}

} // namespace tarvex::http
